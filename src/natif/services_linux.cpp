/*
 * Provides the native services on Linux: a P-256 device key, user confirmation through polkit, and
 * saving files into the downloads folder. The key is held on a PKCS#11 token or, as software, in
 * the vault; creation erases the old key first, and reading tries the token before the vault.
 * Signing locates the key, asks polkit, and uses the key only after a positive answer. Both kinds
 * of key give the same forms, a 91-byte SPKI and a DER signature. The polkit helpers report a
 * refusal as a short code, which the methods turn into a response or an error text.
 */
#include "natif/services_linux.hpp"

#include "commun/base64.hpp"
#include "natif/jeton_pkcs11.hpp"
#include "natif/securite.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

namespace quorlin::natif::services_linux {
namespace {

constexpr const auto& PREFIXE = services_natifs::PREFIXE_SPKI_P256;

namespace crypto = commun::crypto;
using services_natifs::Octets;
using services_natifs::VueOctets;


// ---- Software key, its PKCS#8 form in the vault ----

struct LibererCle {
    void operator()(EVP_PKEY* cle) const { EVP_PKEY_free(cle); }
};
using Cle = std::unique_ptr<EVP_PKEY, LibererCle>;

// A vault error is passed on, while an absent entry, or one that does not decode to a private key,
// counts as no key.
commun::Resultat<std::optional<Cle>> lire_cle_logicielle(coffre::coffre::Coffre& coffre) {
    auto lu = coffre.lire(coffre::coffre::entrees::CLE_APPAREIL_V1);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    if (!*lu) return std::optional<Cle>{};
    auto der = commun::base64::decoder_base64(**lu);
    // Wiped before the decoding result is looked at, so the private key's text is cleared on both
    // paths.
    crypto::effacer(**lu);
    if (!der) return std::optional<Cle>{};
    crypto::OctetsSecrets secret(std::move(der).valeur());
    const unsigned char* p = secret.data();
    EVP_PKEY* cle = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(secret.size()));
    if (cle == nullptr) return std::optional<Cle>{};
    return std::optional<Cle>(Cle(cle));
}

std::optional<Octets> spki_de(EVP_PKEY* cle) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(cle, &der);
    if (n <= 0) return std::nullopt;
    Octets spki(der, der + n);
    OPENSSL_free(der);
    // Turns away keys on another curve and points that are not in the 65-byte uncompressed form,
    // which would change the size or the prefix.
    if (spki.size() != 91 || !std::equal(PREFIXE.begin(), PREFIXE.end(), spki.begin())) return std::nullopt;
    return spki;
}

commun::Resultat<Octets> creer_cle_logicielle(coffre::coffre::Coffre& coffre) {
    Cle cle(EVP_EC_gen("P-256"));
    if (!cle) return commun::erreur(std::string(CREATION_IMPOSSIBLE));
    unsigned char* der = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(cle.get());
    const int n = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (n <= 0) return commun::erreur(std::string(CREATION_IMPOSSIBLE));
    // The encoded key is copied out first, then OpenSSL's buffer is overwritten as it is freed; a
    // plain free would leave the private key in memory.
    crypto::OctetsSecrets secret(VueOctets(der, static_cast<std::size_t>(n)));
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    std::string texte = commun::base64::encoder_base64(secret.vue());
    auto ecrit = coffre.ecrire(coffre::coffre::entrees::CLE_APPAREIL_V1, texte);
    crypto::effacer(texte);
    if (!ecrit) return commun::erreur(std::move(ecrit).erreur());
    auto spki = spki_de(cle.get());
    if (!spki) return commun::erreur("clé publique P-256 inattendue");
    return std::move(*spki);
}

// ---- polkit ----

struct LibererObjet {
    void operator()(gpointer objet) const { g_object_unref(objet); }
};
struct LibererVariant {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, LibererVariant>;

// With an address, opens a separate connection to that bus; otherwise uses the shared system bus.
// The message bus flag makes GLib send the Hello call a bus expects before any other. Failure
// gives a null pointer.
std::unique_ptr<GDBusConnection, LibererObjet> bus_polkit(const std::optional<std::string>& adresse) {
    GError* erreur = nullptr;
    GDBusConnection* bus = nullptr;
    if (adresse)
        bus = g_dbus_connection_new_for_address_sync(
            adresse->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &erreur);
    else
        bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &erreur);
    if (erreur != nullptr) g_error_free(erreur);
    return std::unique_ptr<GDBusConnection, LibererObjet>(bus);
}

constexpr const char* NOM_POLKIT = "org.freedesktop.PolicyKit1";
constexpr const char* OBJET_POLKIT = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* INTERFACE_POLKIT = "org.freedesktop.PolicyKit1.Authority";

// Consumes the floating reference of `parametres`, so callers must not free it. A failed call, a
// timeout or a reply of another type than `type_reponse` comes back as null, so a non-null reply
// can be unpacked without checking its shape.
Variant appeler(GDBusConnection* bus, const char* interface, const char* methode, GVariant* parametres,
                const char* type_reponse, int delai_ms) {
    GError* erreur = nullptr;
    GVariant* reponse = g_dbus_connection_call_sync(bus, NOM_POLKIT, OBJET_POLKIT, interface, methode, parametres,
                                                    G_VARIANT_TYPE(type_reponse), G_DBUS_CALL_FLAGS_NONE, delai_ms,
                                                    nullptr, &erreur);
    if (erreur != nullptr) g_error_free(erreur);
    return Variant(reponse);
}

bool autorite_repond(GDBusConnection* bus) {
    return appeler(bus, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", INTERFACE_POLKIT, "BackendName"), "(v)", 5000) != nullptr;
}

// This process as polkit knows a subject: its pid and its start time (field 22 of its stat line).
std::optional<std::uint64_t> debut_processus() {
    std::ifstream stat("/proc/self/stat");
    std::string ligne;
    if (!std::getline(stat, ligne)) return std::nullopt;
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is the reliable mark. In "42 (a b) c) S 1" the fields resume at S, which is field
    // 3.
    const auto fin_nom = ligne.rfind(')');
    if (fin_nom == std::string::npos) return std::nullopt;
    std::istringstream suite(ligne.substr(fin_nom + 2));
    std::string champ;
    for (int i = 3; i <= 22 && suite >> champ; ++i)
        if (i == 22) return std::stoull(champ);
    return std::nullopt;
}

// The confirmation's code; none when confirmed.
std::optional<std::string> verifier_polkit(const std::optional<std::string>& adresse, std::string_view raison) {
    auto bus = bus_polkit(adresse);
    // A missing bus or authority has its own code, because callers treat a machine where nobody
    // can be asked differently from a failed check.
    if (!bus || !autorite_repond(bus.get())) return std::string("sans_verrouillage");
    const auto debut = debut_processus();
    if (!debut) return std::string("erreur");
    // Both builders are consumed when the call's parameters are built below, so they need no
    // clearing. The start time goes with the pid because a pid can be reused by another process.
    GVariantBuilder sujet;
    g_variant_builder_init(&sujet, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&sujet, "{sv}", "pid", g_variant_new_uint32(static_cast<std::uint32_t>(getpid())));
    g_variant_builder_add(&sujet, "{sv}", "start-time", g_variant_new_uint64(*debut));
    g_variant_builder_add(&sujet, "{sv}", "uid", g_variant_new_int32(static_cast<std::int32_t>(getuid())));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    const std::string texte(raison);
    g_variant_builder_add(&details, "{ss}", "raison", texte.c_str());
    // Flag 1: the user may be asked (the agent shows the prompt). No time limit: the user answers.
    auto reponse = appeler(bus.get(), INTERFACE_POLKIT, "CheckAuthorization",
                           g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &sujet,
                                         std::string(ACTION_POLKIT).c_str(), &details, 1u, ""),
                           "((bba{ss}))", G_MAXINT);
    if (!reponse) return std::string("erreur");
    gboolean autorise = FALSE, defi = FALSE;
    GVariant* infos = nullptr;
    // The @ form returns a new reference to the dictionary, which `garde` releases on each way
    // out.
    g_variant_get(reponse.get(), "((bb@a{ss}))", &autorise, &defi, &infos);
    Variant garde(infos);
    if (autorise) return std::nullopt;
    // Borrowed from `infos`, hence not freed. polkit sets this key when the user closes the
    // prompt, so it is reported as a cancellation, not a failure.
    const char* ecarte = nullptr;
    if (infos != nullptr && g_variant_lookup(infos, "polkit.dismissed", "&s", &ecarte)) return std::string("annule");
    return std::string("erreur");
}

// ---- Downloads ----

std::filesystem::path dossier_telechargements() {
    const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (xdg != nullptr && *xdg != '\0') return xdg;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace

// Takes two 32-byte halves, so `rs` must hold at least 64 bytes. An integer needs at most 2 + 33 =
// 35 bytes and the pair 70, below 128, so each length fits in one byte.
Octets der_depuis_p1363(VueOctets rs) {
    auto entier = [](VueOctets v) {
        std::size_t debut = 0;
        while (debut + 1 < v.size() && v[debut] == 0) ++debut;
        Octets e;
        // DER integers are signed: a value starting with 80 is written 00 80, or it would read as
        // negative.
        if (v[debut] & 0x80) e.push_back(0);
        e.insert(e.end(), v.begin() + static_cast<long>(debut), v.end());
        Octets sortie;
        sortie.reserve(2 + e.size());
        sortie.push_back(0x02);
        sortie.push_back(static_cast<std::uint8_t>(e.size()));
        sortie.insert(sortie.end(), e.begin(), e.end());
        return sortie;
    };
    const Octets r = entier(rs.subspan(0, 32)), s = entier(rs.subspan(32, 32));
    Octets der;
    der.reserve(2 + r.size() + s.size());
    der.push_back(0x30);
    der.push_back(static_cast<std::uint8_t>(r.size() + s.size()));
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), s.begin(), s.end());
    return der;
}

std::optional<Octets> spki_p256(VueOctets point) {
    if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
    Octets spki(PREFIXE.begin(), PREFIXE.end());
    spki.insert(spki.end(), point.begin(), point.end());
    return spki;
}

commun::Resultat<Enregistrement> enregistrer_dans(const std::filesystem::path& dossier, VueOctets contenu,
                                                  std::string_view nom) {
    // Separators and double dots are refused so that the name cannot lead out of `dossier`; a name
    // such as "a..b.txt" is turned away too.
    if (nom.empty() || nom.find('/') != std::string_view::npos || nom.find('\\') != std::string_view::npos ||
        nom.find("..") != std::string_view::npos)
        return commun::erreur("Nom de fichier refusé.");
    std::error_code ignore;
    std::filesystem::create_directories(dossier, ignore);
    const auto point = nom.rfind('.');
    const std::string tronc(point == std::string_view::npos ? nom : nom.substr(0, point));
    const std::string extension(point == std::string_view::npos ? std::string_view{} : nom.substr(point));
    for (int n = 1; n <= 999; ++n) {
        // The number goes before the last dot: a second "photo.png" becomes "photo (2).png", and
        // "a.tar.gz" becomes "a.tar (2).gz".
        const std::string candidat = n == 1 ? std::string(nom) : tronc + " (" + std::to_string(n) + ")" + extension;
        const auto chemin = dossier / candidat;
        // O_EXCL tests for the name and creates it in one step, so an existing file or link is not
        // overwritten even if another program saves at the same moment. The file is readable by
        // its owner alone.
        const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return commun::erreur("Le dossier Téléchargements n'est pas accessible en écriture.");
        }
        std::size_t ecrit = 0;
        bool ok = true;
        // write may take fewer bytes than asked, so the loop resumes where it stopped and retries
        // after a signal. Empty content skips it and leaves an empty file.
        while (ecrit < contenu.size()) {
            const ssize_t n_ecrit = ::write(fd, contenu.data() + ecrit, contenu.size() - ecrit);
            if (n_ecrit < 0 && errno == EINTR) continue;
            if (n_ecrit <= 0) {
                ok = false;
                break;
            }
            ecrit += static_cast<std::size_t>(n_ecrit);
        }
        ok = ok && ::fsync(fd) == 0;
        // close stands on the left so that it runs even after a failure; the other way round, &&
        // would skip it and leak the descriptor.
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            std::filesystem::remove(chemin, ignore);
            return commun::erreur("Le fichier n'a pas pu être écrit dans Téléchargements.");
        }
        return Enregistrement{candidat, "Téléchargements"};
    }
    return commun::erreur("Trop de fichiers du même nom dans Téléchargements.");
}

ServicesNatifsLinux::ServicesNatifsLinux(std::shared_ptr<coffre::coffre::Coffre> coffre, ConfigurationNatif configuration)
    : coffre_(std::move(coffre)), configuration_(std::move(configuration)) {}

ServicesNatifsLinux::~ServicesNatifsLinux() = default;

namespace {

// The token source when a token is configured and its PIN is in the vault.
std::optional<jeton_pkcs11::SourceJeton> source_jeton(coffre::coffre::Coffre& coffre, const ConfigurationNatif& c) {
    // No label, no PIN or an unreadable PIN entry gives no source, and the methods below then turn
    // to the software key.
    if (!c.etiquette_jeton) return std::nullopt;
    auto pin = coffre.lire(ENTREE_PIN_JETON);
    if (!pin || !*pin) return std::nullopt;
    return jeton_pkcs11::SourceJeton{c.module_pkcs11, *c.etiquette_jeton, std::move(**pin), std::string(ETIQUETTE_CLE)};
}

}  // namespace

commun::Resultat<EtatBiometrie> ServicesNatifsLinux::lire_etat_biometrie() {
    auto bus = bus_polkit(configuration_.adresse_bus_polkit);
    if (bus && autorite_repond(bus.get()))
        return EtatBiometrie{.disponible = true, .type = std::string(TYPE_POLKIT), .verrouillage = true};
    return EtatBiometrie{};
}

commun::Resultat<ReponseConfirmation> ServicesNatifsLinux::demander_confirmation_biometrique(std::string_view raison) {
    // A refusal is still a successful call: it carries `ok` false and the code, which the caller
    // interprets.
    auto code = verifier_polkit(configuration_.adresse_bus_polkit, raison);
    if (!code) return ReponseConfirmation{.ok = true, .raison = std::nullopt};
    return ReponseConfirmation{.ok = false, .raison = std::move(code)};
}

commun::Resultat<CleCreee> ServicesNatifsLinux::creer_cle_appareil() {
    // Erasing first keeps an old key from surviving beside the new one: a leftover token key would
    // be found before a new software key.
    if (auto efface = effacer_cle_appareil(); !efface) return commun::erreur(std::move(efface).erreur());
    if (auto source = source_jeton(*coffre_, configuration_)) {
        // When the token cannot generate a key, creation goes on to the software key, and the
        // protection returned tells which kind was made.
        if (auto point = jeton_pkcs11::generer_cle(*source)) {
            auto spki = spki_p256(*point);
            if (!spki) return commun::erreur("clé publique P-256 inattendue");
            return CleCreee{std::move(*spki), "tpm"};
        }
    }
    auto spki = creer_cle_logicielle(*coffre_);
    if (!spki) return commun::erreur(std::move(spki).erreur());
    return CleCreee{std::move(spki).valeur(), "logiciel"};
}

commun::Resultat<std::optional<Octets>> ServicesNatifsLinux::lire_cle_publique_appareil() {
    if (auto source = source_jeton(*coffre_, configuration_)) {
        auto point = jeton_pkcs11::lire_point_public(*source);
        // A token that fails to answer is an error here, but one that holds no key lets the search
        // go on to the vault.
        if (!point) return commun::erreur(std::move(point).erreur());
        if (*point) {
            auto spki = spki_p256(**point);
            if (!spki) return commun::erreur("clé publique P-256 inattendue");
            return std::optional<Octets>(std::move(*spki));
        }
    }
    auto cle = lire_cle_logicielle(*coffre_);
    if (!cle) return commun::erreur(std::move(cle).erreur());
    if (!*cle) return std::optional<Octets>{};
    auto spki = spki_de((*cle)->get());
    if (!spki) return commun::erreur("clé publique P-256 inattendue");
    return std::optional<Octets>(std::move(*spki));
}

commun::Resultat<Octets> ServicesNatifsLinux::signer_avec_cle_appareil(VueOctets message, std::string_view raison) {
    auto source = source_jeton(*coffre_, configuration_);
    // The key is located before the prompt, so the user is not asked to confirm when there is no
    // key to sign with.
    bool sur_jeton = false;
    if (source) {
        auto point = jeton_pkcs11::lire_point_public(*source);
        sur_jeton = point && *point;
    }
    std::optional<Cle> logicielle;
    if (!sur_jeton) {
        auto lue = lire_cle_logicielle(*coffre_);
        if (!lue) return commun::erreur(std::move(lue).erreur());
        if (!*lue) return commun::erreur(std::string(AUCUNE_CLE));
        logicielle = std::move(*lue);
    }
    // Stricter than confirmer_par_biometrie, which returns false when there is no lock: here,
    // without an authority to ask, nothing is signed.
    if (auto code = verifier_polkit(configuration_.adresse_bus_polkit, raison)) {
        if (*code == "sans_verrouillage") return commun::erreur(std::string(SANS_AUTHENTIFICATION));
        return commun::erreur(securite::traduire_erreur_biometrie(*code));
    }
    if (sur_jeton) {
        // The token signs a digest, so the message is hashed here, whereas OpenSSL hashes it
        // itself in the software branch. The r‖s result is re-encoded so that both branches return
        // DER.
        const auto condensat = crypto::sha256(message);
        auto rs = jeton_pkcs11::signer_condensat(*source, condensat);
        if (!rs) return commun::erreur(std::string(SIGNATURE_ECHOUEE));
        return der_depuis_p1363(*rs);
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> contexte(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t taille = 0;
    if (!contexte || EVP_DigestSignInit(contexte.get(), nullptr, EVP_sha256(), nullptr, (*logicielle).get()) != 1 ||
        EVP_DigestSign(contexte.get(), nullptr, &taille, message.data(), message.size()) != 1)
        return commun::erreur(std::string(SIGNATURE_ECHOUEE));
    Octets signature(taille);
    if (EVP_DigestSign(contexte.get(), signature.data(), &taille, message.data(), message.size()) != 1)
        return commun::erreur(std::string(SIGNATURE_ECHOUEE));
    // The first call gave only an upper bound, 72 bytes for P-256, and the second gives the real
    // length, often 70 or 71. Without the cut, stray zeros would follow the DER and der_vers_p1363
    // would refuse it.
    signature.resize(taille);
    return signature;
}

commun::Resultat<void> ServicesNatifsLinux::effacer_cle_appareil() {
    // The token goes first, and a failure there returns before the vault entry is touched.
    if (auto source = source_jeton(*coffre_, configuration_)) {
        if (!jeton_pkcs11::detruire_cle(*source)) return commun::erreur(std::string(EFFACEMENT_IMPOSSIBLE));
    }
    if (!coffre_->effacer(coffre::coffre::entrees::CLE_APPAREIL_V1))
        return commun::erreur(std::string(EFFACEMENT_IMPOSSIBLE));
    return {};
}

ReponseContacts ServicesNatifsLinux::lire_contacts_telephone(std::uint8_t) { return {}; }

commun::Resultat<services_natifs::PositionGeo> ServicesNatifsLinux::lire_position_actuelle() {
    return position_geoclue::lire_position_geoclue(configuration_.geoclue);
}

commun::Resultat<Enregistrement> ServicesNatifsLinux::enregistrer_dans_telechargements(VueOctets contenu,
                                                                                       std::string_view nom) {
    // A configured folder takes precedence over the user's own downloads folder.
    return enregistrer_dans(configuration_.telechargements.value_or(dossier_telechargements()), contenu, nom);
}

}  // namespace quorlin::natif::services_linux
