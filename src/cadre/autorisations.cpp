/*
 * Decides whether a window may call a desktop operation, and words the refusal when it may not.
 * One table, built on first use, pairs the sorted operation names with a single grant that holds
 * for all of them, and construire_contexte stores its address in the application context. A check
 * tests the operation, then the page's origin, then the window's label, and the first test that
 * fails yields no grant. The table is constant, so checks keep no state between calls.
 */
#include "cadre/autorisations.hpp"

#include <algorithm>
#include <array>

namespace quorlin::cadre::autorisations {
namespace {

// Labels are compared whole and with case, so these must stay equal to the etiquette values set in
// fenetre_principale and fenetre_mini; a window opened under another label gets no grant.
constexpr std::string_view FENETRES[] = {"main", "mini"};

// Sorted by byte order: looked up by halves.
constexpr std::array<std::string_view, 102> OPERATIONS = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_size",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

}  // namespace

// The table's spans point at the constant arrays above, which last as long as the program, so the
// reference and copies of the grant stay valid. The static is initialised once, even if several
// threads make the first call together.
const TableAutorisations& table_autorisations() {
    static const TableAutorisations table{OPERATIONS, Autorisation{true, FENETRES}};
    return table;
}

// For example, "plugin:window|close" from "mini" on the program's own page passes all three tests,
// while "plugin:window|show" is refused even to "main" because the list lacks it.
std::optional<Autorisation> verifier_autorisation(const TableAutorisations& table,
                                                  std::string_view operation,
                                                  std::string_view fenetre, bool page_propre) {
    // The search relies on the order of string_view's own comparison; an entry out of place could
    // make a listed operation look absent.
    if (!std::binary_search(table.operations.begin(), table.operations.end(), operation))
        return std::nullopt;
    const Autorisation& a = table.autorisation;
    // The origin matters only when the grant asks for it; with contexte_local false, the label
    // alone would decide.
    if (a.contexte_local && !page_propre) return std::nullopt;
    if (std::find(a.fenetres.begin(), a.fenetres.end(), fenetre) == a.fenetres.end())
        return std::nullopt;
    // The copy's span still refers to the table's labels and owns none of them.
    return a;
}

std::string texte_refus(std::string_view operation) {
    // A literal and a string_view cannot be joined with +, hence the std::string.
    return "Command " + std::string(operation) + " not allowed by ACL";
}

}  // namespace quorlin::cadre::autorisations
