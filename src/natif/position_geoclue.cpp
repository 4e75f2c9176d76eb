#include "natif/position_geoclue.hpp"

#include "commun/bibliotheque.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <geoclue.h>

#include <cmath>
#include <memory>

namespace quorlin::natif::position_geoclue {
namespace {

constexpr const char* NOM_GEOCLUE = "org.freedesktop.GeoClue2";
constexpr const char* OBJET_GESTIONNAIRE_GEOCLUE = "/org/freedesktop/GeoClue2/Manager";
constexpr int DELAI_APPEL_GEOCLUE_MS = 10000;

struct LibererObjetGeoclue {
    void operator()(gpointer objet) const { g_object_unref(objet); }
};
template <class T>
using ObjetGeoclue = std::unique_ptr<T, LibererObjetGeoclue>;

struct LibererErreurGeoclue {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErreurGeoclue = std::unique_ptr<GError, LibererErreurGeoclue>;

// The sentence for a failed call: a refusal is the user's to lift; anything else (no service,
// no activation, a service that broke off) means there is no position to be had here.
std::string texte_echec(const GError* erreur) {
    if (erreur != nullptr && g_error_matches(erreur, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
        return std::string(POSITION_REFUSEE);
    return std::string(POSITION_INDISPONIBLE);
}

// Closed as well as released: a proxy or a pending message may still hold a reference to it,
// and GeoClue keeps a client for as long as its connection lives.
struct FermerConnexionGeoclue {
    void operator()(GDBusConnection* bus) const {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};
using ConnexionGeoclue = std::unique_ptr<GDBusConnection, FermerConnexionGeoclue>;

// A connection of this reading's own (see the header), to the given bus or the system bus.
ConnexionGeoclue ouvrir_connexion(const std::optional<std::string>& adresse) {
    gchar* systeme = nullptr;
    if (!adresse) {
        systeme = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (systeme == nullptr) return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        adresse ? adresse->c_str() : systeme,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(systeme);
    return ConnexionGeoclue(bus);
}

// Sets one property of the client and waits for GeoClue's answer: the generated setters send it
// without waiting, so a refused value would pass unseen.
bool definir_propriete(GClueClient* client, const char* nom, GVariant* valeur, ErreurGeoclue& erreur) {
    GError* e = nullptr;
    GVariant* r = g_dbus_proxy_call_sync(G_DBUS_PROXY(client), "org.freedesktop.DBus.Properties.Set",
                                         g_variant_new("(ssv)", "org.freedesktop.GeoClue2.Client", nom, valeur),
                                         G_DBUS_CALL_FLAGS_NONE, DELAI_APPEL_GEOCLUE_MS, nullptr, &e);
    erreur.reset(e);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
}

// The main context this thread dispatches GeoClue's signals on, for the reading's duration.
class ContexteLecture {
public:
    ContexteLecture() : contexte_(g_main_context_new()) { g_main_context_push_thread_default(contexte_); }
    ~ContexteLecture() {
        // What the closed connection and the proxies left queued here is let go now.
        while (g_main_context_iteration(contexte_, FALSE)) {
        }
        g_main_context_pop_thread_default(contexte_);
        g_main_context_unref(contexte_);
    }
    ContexteLecture(const ContexteLecture&) = delete;
    ContexteLecture& operator=(const ContexteLecture&) = delete;
    GMainContext* get() const { return contexte_; }

private:
    GMainContext* contexte_;
};

struct AttenteLocalisation {
    std::string chemin;   // the location object GeoClue announced, empty until then
    bool echeance = false;
};

void sur_localisation(GClueClient*, const gchar*, const gchar* nouvelle, gpointer donnees) {
    if (nouvelle != nullptr && std::string_view(nouvelle) != "/")
        static_cast<AttenteLocalisation*>(donnees)->chemin = nouvelle;
}

gboolean sur_echeance(gpointer donnees) {
    static_cast<AttenteLocalisation*>(donnees)->echeance = true;
    return G_SOURCE_REMOVE;
}

// No point of the globe lies farther than this from another, in metres: a wider precision says
// nothing of where the computer is.
constexpr double PRECISION_MAX_METRES = 20'037'508.5;

bool coordonnees_valides(const PositionGeo& p) {
    return std::isfinite(p.lat) && std::isfinite(p.lon) && std::isfinite(p.precision) && p.lat >= -90 &&
           p.lat <= 90 && p.lon >= -180 && p.lon <= 180 && p.precision >= 0 && p.precision <= PRECISION_MAX_METRES;
}

// One number of the location object as the service sent it: a property that is missing or not a
// number is none, where the generated getters would give 0.
std::optional<double> nombre_localisation(GDBusProxy* localisation, const char* nom) {
    GVariant* valeur = g_dbus_proxy_get_cached_property(localisation, nom);
    if (valeur == nullptr) return std::nullopt;
    std::optional<double> nombre;
    if (g_variant_is_of_type(valeur, G_VARIANT_TYPE_DOUBLE)) nombre = g_variant_get_double(valeur);
    g_variant_unref(valeur);
    return nombre;
}

// GeoClue's client library, loaded with the first reading (commun/bibliotheque.hpp).
struct FonctionsGeoclue {
    decltype(&::gclue_manager_proxy_new_sync) gestionnaire;
    decltype(&::gclue_manager_call_get_client_sync) demander_client;
    decltype(&::gclue_client_proxy_new_sync) client;
    decltype(&::gclue_client_call_start_sync) demarrer;
    decltype(&::gclue_client_call_stop_sync) arreter;
    decltype(&::gclue_client_get_location) localisation_client;
    decltype(&::gclue_location_proxy_new_sync) localisation;
};

const FonctionsGeoclue* geoclue() {
    return commun::bibliotheque::charger<FonctionsGeoclue>(
        "libgeoclue-2.so.0", [](commun::bibliotheque::Bibliotheque& b, FonctionsGeoclue& f) {
            b.lier(f.gestionnaire, "gclue_manager_proxy_new_sync");
            b.lier(f.demander_client, "gclue_manager_call_get_client_sync");
            b.lier(f.client, "gclue_client_proxy_new_sync");
            b.lier(f.demarrer, "gclue_client_call_start_sync");
            b.lier(f.arreter, "gclue_client_call_stop_sync");
            b.lier(f.localisation_client, "gclue_client_get_location");
            b.lier(f.localisation, "gclue_location_proxy_new_sync");
        });
}

// The three coordinates of a location object; none when one is missing or not a number, or when
// they make no sense.
std::optional<PositionGeo> lire_localisation(const FonctionsGeoclue& g, GDBusConnection* bus,
                                             const std::string& chemin) {
    ObjetGeoclue<GClueLocation> localisation(g.localisation(
        bus, G_DBUS_PROXY_FLAGS_NONE, NOM_GEOCLUE, chemin.c_str(), nullptr, nullptr));
    if (!localisation) return std::nullopt;
    GDBusProxy* proxy = G_DBUS_PROXY(localisation.get());
    const auto lat = nombre_localisation(proxy, "Latitude");
    const auto lon = nombre_localisation(proxy, "Longitude");
    const auto precision = nombre_localisation(proxy, "Accuracy");
    if (!lat || !lon || !precision) return std::nullopt;
    const PositionGeo p{*lat, *lon, *precision};
    if (!coordonnees_valides(p)) return std::nullopt;
    return p;
}

}  // namespace

commun::Resultat<PositionGeo> lire_position_geoclue(const ConfigurationGeoclue& configuration) {
    // Proxies dispatch their signals on the context that was this thread's default when they were
    // made: ours, iterated below, never the program's main loop.
    const FonctionsGeoclue* g = geoclue();
    if (g == nullptr) return commun::erreur(std::string(POSITION_INDISPONIBLE));
    ContexteLecture contexte;
    auto bus = ouvrir_connexion(configuration.adresse_bus);
    if (!bus) return commun::erreur(std::string(POSITION_INDISPONIBLE));

    GError* e = nullptr;
    ObjetGeoclue<GClueManager> gestionnaire(g->gestionnaire(
        bus.get(), G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, NOM_GEOCLUE, OBJET_GESTIONNAIRE_GEOCLUE, nullptr, &e));
    ErreurGeoclue erreur(e);
    if (!gestionnaire) return commun::erreur(texte_echec(erreur.get()));
    gchar* chemin_client = nullptr;
    e = nullptr;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(gestionnaire.get()), DELAI_APPEL_GEOCLUE_MS);
    if (!g->demander_client(gestionnaire.get(), &chemin_client, nullptr, &e)) {
        erreur.reset(e);
        return commun::erreur(texte_echec(erreur.get()));
    }
    ObjetGeoclue<GClueClient> client(
        g->client(bus.get(), G_DBUS_PROXY_FLAGS_NONE, NOM_GEOCLUE, chemin_client, nullptr, &e));
    g_free(chemin_client);
    erreur.reset(e);
    if (!client) return commun::erreur(texte_echec(erreur.get()));
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(client.get()), DELAI_APPEL_GEOCLUE_MS);

    // GeoClue grants positions per application: it must know which one asks before it starts.
    if (!definir_propriete(client.get(), "DesktopId", g_variant_new_string(ID_BUREAU.data()), erreur) ||
        !definir_propriete(client.get(), "RequestedAccuracyLevel", g_variant_new_uint32(GCLUE_ACCURACY_LEVEL_EXACT),
                           erreur))
        return commun::erreur(texte_echec(erreur.get()));

    AttenteLocalisation attente;
    const gulong abonnement = g_signal_connect(client.get(), "location-updated", G_CALLBACK(sur_localisation), &attente);
    e = nullptr;
    if (!g->demarrer(client.get(), nullptr, &e)) {
        erreur.reset(e);
        g_signal_handler_disconnect(client.get(), abonnement);
        return commun::erreur(texte_echec(erreur.get()));
    }
    if (const gchar* deja = g->localisation_client(client.get()); deja != nullptr && std::string_view(deja) != "/")
        attente.chemin = deja;
    GSource* echeance = g_timeout_source_new(static_cast<guint>(configuration.delai.count()));
    g_source_set_callback(echeance, sur_echeance, &attente, nullptr);
    g_source_attach(echeance, contexte.get());
    while (attente.chemin.empty() && !attente.echeance && !g_dbus_connection_is_closed(bus.get()))
        g_main_context_iteration(contexte.get(), TRUE);
    g_source_destroy(echeance);
    g_source_unref(echeance);
    g_signal_handler_disconnect(client.get(), abonnement);

    std::optional<PositionGeo> position;
    if (!attente.chemin.empty()) position = lire_localisation(*g, bus.get(), attente.chemin);
    // Stopping is a courtesy: the connection's end makes GeoClue drop the client anyway.
    (void)g->arreter(client.get(), nullptr, nullptr);
    if (attente.chemin.empty())
        return commun::erreur(std::string(g_dbus_connection_is_closed(bus.get()) ? POSITION_INDISPONIBLE
                                                                                  : POSITION_SANS_REPONSE));
    if (!position) return commun::erreur(std::string(POSITION_INDISPONIBLE));
    return *position;
}

}  // namespace quorlin::natif::position_geoclue
