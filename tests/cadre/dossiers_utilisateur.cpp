// GLib reads the user's folders (XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME) once per process,
// at its first call, and keeps them: the web view takes its storage there and GTK its settings.
// Some tests point these variables at folders of their own for the program's files and put them
// back afterwards; read here, before any test, GLib's copy stays the run's own folders whichever
// test first opens a window, as it is for the program, whose folders never change while it runs.

#include <glib.h>

namespace {

[[maybe_unused]] const bool DOSSIERS_LUS = [] {
    (void)g_get_user_data_dir();
    (void)g_get_user_cache_dir();
    (void)g_get_user_config_dir();
    return true;
}();

}  // namespace
