/* A bare WebKitGTK window showing the page straight from its folder: what the program's window
 * costs at the least. The page is served from a scheme of its own, as the program serves it, so
 * that its module scripts load the same way.
 *
 *   fenetre-nue <page folder>
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char *dossier;

static void servir(WebKitURISchemeRequest *requete, gpointer donnees) {
    (void)donnees;
    const char *chemin = webkit_uri_scheme_request_get_path(requete);
    char *fichier = g_build_filename(dossier, chemin, NULL);
    gchar *contenu = NULL;
    gsize taille = 0;
    GError *erreur = NULL;
    if (!g_file_get_contents(fichier, &contenu, &taille, &erreur)) {
        webkit_uri_scheme_request_finish_error(requete, erreur);
        g_error_free(erreur);
    } else {
        const char *type = g_str_has_suffix(chemin, ".html") ? "text/html"
                         : g_str_has_suffix(chemin, ".js")   ? "text/javascript"
                         : g_str_has_suffix(chemin, ".css")  ? "text/css"
                                                             : "application/octet-stream";
        GInputStream *flux = g_memory_input_stream_new_from_data(contenu, (gssize)taille, g_free);
        webkit_uri_scheme_request_finish(requete, flux, (gint64)taille, type);
        g_object_unref(flux);
    }
    g_free(fichier);
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    dossier = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext *contexte = webkit_web_context_new();
    WebKitSecurityManager *securite = webkit_web_context_get_security_manager(contexte);
    webkit_security_manager_register_uri_scheme_as_secure(securite, "fenetre-nue");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, "fenetre-nue");
    webkit_web_context_register_uri_scheme(contexte, "fenetre-nue", servir, NULL, NULL);
    GtkWidget *vue = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte, NULL));
    GtkWidget *fenetre = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(fenetre), "Fenetre nue");
    gtk_window_set_default_size(GTK_WINDOW(fenetre), 1180, 760);
    gtk_window_set_position(GTK_WINDOW(fenetre), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(fenetre), vue);
    g_signal_connect(fenetre, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(vue), "fenetre-nue://page/index.html");
    gtk_widget_show_all(fenetre);
    gtk_main();
    return 0;
}
