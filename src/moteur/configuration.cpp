/*
 * Prepares the folder the engine starts from and the texts it reads: its configuration, account
 * lines and trusted certificates. ecrire_configuration_moteur creates the folders, obtains a
 * control port, chooses where tone files can go, then writes config with both values in it and
 * returns the port for the control connection. Blanks in paths shape the choices: when the engine
 * folder has one, tones and trust files are directed to a private folder of the user, or to none.
 * Trust is a separate path: choisir_confiance_moteur picks what to rely on and
 * texte_fichier_confiance turns that choice into PEM text.
 */
#include "moteur/configuration.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/texte.hpp"
#include "moteur/tonalites.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>

namespace quorlin::moteur::configuration {

using coffre::comptes::CompteSip;
using coffre::comptes::CompteStandard;
using coffre::fichier_local::creer_dossiers;
using coffre::fichier_local::texte_systeme;
using commun::erreur;
using commun::Resultat;
namespace fs = std::filesystem;
namespace texte = commun::texte;

namespace {

// The port the system gives a listener on 127.0.0.1, free again once the listener is closed.
Resultat<std::uint16_t> reserver_port() {
    const int prise = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (prise < 0) return erreur(texte_systeme(errno));
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system to pick; getsockname below reads back which port it chose.
    adresse.sin_port = 0;
    socklen_t longueur = sizeof adresse;
    if (::bind(prise, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse) != 0 ||
        ::listen(prise, 128) != 0 ||
        ::getsockname(prise, reinterpret_cast<sockaddr*>(&adresse), &longueur) != 0) {
        // close may change errno, so the cause is kept first.
        const int code = errno;
        ::close(prise);
        return erreur(texte_systeme(code));
    }
    ::close(prise);
    return static_cast<std::uint16_t>(ntohs(adresse.sin_port));
}

bool est_ipv4(const std::optional<std::string>& texte) {
    if (!texte || texte->size() > 15) return false;
    in_addr adresse{};
    return ::inet_pton(AF_INET, texte->c_str(), &adresse) == 1;
}

bool sans_blanc(std::string_view chaine) {
    // lire_caractere moves position past the character it reads, so the loop has no step of its
    // own and blanks are tested by whole characters, not bytes.
    for (std::size_t position = 0; position < chaine.size();)
        if (texte::est_espace(texte::lire_caractere(chaine, position))) return false;
    return true;
}

std::string peripherique(const std::optional<std::string>& id) {
    return fmt::format("{},{}", PILOTE_AUDIO, nom_peripherique_moteur(id));
}

// An address that is not IPv4, a zero keepalive and a zero gain write no line. The identity is
// tested once, so the uuid module and quorlin_instance appear together or not at all.
std::string construire_config(const ParametresMoteur& p, std::uint16_t port,
                              const std::optional<fs::path>& dossier_tonalites) {
    const bool avec_instance = est_uuid_valide(p.instance);
    std::string t;
    ecrire_ligne_config(t, "poll_method", "select");
    if (est_ipv4(p.adresse_locale)) ecrire_ligne_config(t, "net_interface", *p.adresse_locale);
    ecrire_ligne_config(t, "sip_verify_server", "yes");
    if (p.fichier_confiance) {
        // The path is tested after conversion, in the form that would be written. If it still has
        // a blank the line is left out, which is why choisir_dossier_confiance looks for a folder
        // without one.
        const std::string chemin = ecrire_chemin_moteur(*p.fichier_confiance);
        if (sans_blanc(chemin)) ecrire_ligne_config(t, "sip_cafile", chemin);
    }
    ecrire_ligne_config(t, "dns_getaddrinfo", "yes");
    ecrire_ligne_config(t, "net_af", "ipv4");
    if (p.keepalive != 0) ecrire_ligne_config(t, "sip_keepalive", fmt::format("{}", p.keepalive));
    if (p.gain_micro != 0) ecrire_ligne_config(t, "augain_level", fmt::format("{}", int{p.gain_micro}));
    ecrire_ligne_config(t, "netroam_interval", "2");
    ecrire_ligne_config(t, "call_max_calls", "4");
    ecrire_ligne_config(t, "call_local_timeout", "120");
    ecrire_ligne_config(t, "call_hold_other_calls", "yes");
    ecrire_ligne_config(t, "audio_player", peripherique(p.haut_parleur));
    ecrire_ligne_config(t, "audio_source", peripherique(p.micro));
    // With no ringing device the alert follows the speaker. A ringing device that is set but blank
    // gives "default" instead, since only an absent value falls back.
    ecrire_ligne_config(t, "audio_alert", peripherique(p.sonnerie ? p.sonnerie : p.haut_parleur));
    ecrire_ligne_config(t, "audio_level", "no");
    for (const auto cle : {"ausrc_format", "auplay_format", "auenc_format", "audec_format"})
        ecrire_ligne_config(t, cle, "s16");
    ecrire_ligne_config(t, "audio_buffer", "20-160");
    ecrire_ligne_config(t, "audio_jitter_buffer_type", "adaptive");
    ecrire_ligne_config(t, "audio_jitter_buffer_ms", "50-300");
    ecrire_ligne_config(t, "audio_jitter_buffer_size", "100");
    ecrire_ligne_config(t, "rtp_tos", "184");
    ecrire_ligne_config(t, "rtp_stats", "yes");
    ecrire_ligne_config(t, "rtcp_mux", "no");
    ecrire_ligne_config(t, "jitter_buffer_wish", "6");

    // Modules are written in the order of this list. augain is added under the same test that
    // writes augain_level, so neither comes without the other.
    std::vector<std::string_view> modules{"g711", "opus", "auconv", "auresamp", "stun",     "turn",
                                          "ice",  "srtp", "dtls_srtp", "mwi",   "mixminus", PILOTE_AUDIO};
    if (p.gain_micro != 0) modules.push_back("augain");
    modules.push_back("webrtc_aec");
    // The engine's per-call audio dump, which recordings are made from.
    if (p.enregistrement_possible) modules.push_back("sndfile");
    if (avec_instance) modules.push_back("uuid");
    modules.push_back("netroam");
    for (const auto module : modules) ecrire_ligne_config(t, "module", fmt::format("{}.so", module));

    ecrire_ligne_config(t, "module_app", "menu.so");
    ecrire_ligne_config(t, "module_app", "ctrl_tcp.so");
    ecrire_ligne_config(t, "ctrl_tcp_listen", fmt::format("127.0.0.1:{}", port));
    ecrire_ligne_config(t, "menu_bell", "no");
    ecrire_ligne_config(t, "statmode_default", "off");
    // baresip reads the dump folder as given; recordings work even under a path with spaces.
    ecrire_ligne_config(t, "snd_path", ecrire_chemin_moteur(p.dossier_enregistrements));
    ecrire_ligne_config(t, "ring_aufile", tonalites::FICHIER_SONNERIE);
    ecrire_ligne_config(t, "callwaiting_aufile", tonalites::FICHIER_ATTENTE);
    if (dossier_tonalites) ecrire_ligne_config(t, "audio_path", ecrire_chemin_moteur(*dossier_tonalites));
    // Ringback and busy tones are named only when audio_path is written; without a folder they are
    // "none".
    ecrire_ligne_config(t, "ringback_aufile", dossier_tonalites ? tonalites::FICHIER_RETOUR_APPEL : "none");
    ecrire_ligne_config(t, "busy_aufile", dossier_tonalites ? tonalites::FICHIER_OCCUPATION : "none");
    ecrire_ligne_config(t, "error_aufile", "none");
    ecrire_ligne_config(t, "notfound_aufile", "none");
    if (avec_instance) ecrire_ligne_config(t, "quorlin_instance", *p.instance);
    ecrire_ligne_config(t, "opus_bitrate", "28000");
    ecrire_ligne_config(t, "opus_stereo", "no");
    ecrire_ligne_config(t, "opus_sprop_stereo", "no");
    ecrire_ligne_config(t, "opus_application", "voip");
    return t;
}

std::string_view nom_transport(TransportStandard transport) {
    switch (transport) {
        case TransportStandard::Tcp: return "tcp";
        case TransportStandard::Udp: return "udp";
        case TransportStandard::Tls: return "tls";
    }
    throw std::invalid_argument("transport du standard inconnu");
}

// Every certificate of a PEM file, in order, added to `vus` and `sortie` unless already there.
void ajouter_racines(const std::string& fichier, std::set<std::string>& vus, std::string& sortie) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(fichier.c_str(), "r"), &BIO_free);
    if (!bio) {
        ERR_clear_error();
        return;
    }
    while (X509* lu = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, decltype(&X509_free)> certificat(lu, &X509_free);
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself, so it must be released with
        // OPENSSL_free once the bytes are copied.
        const int taille = i2d_X509(certificat.get(), &der);
        if (taille <= 0) continue;
        std::string octets(reinterpret_cast<const char*>(der), static_cast<std::size_t>(taille));
        OPENSSL_free(der);
        // Duplicates are judged on the DER bytes, so the same certificate with other line breaks
        // or comments around it counts once, across the files that share vus.
        if (!vus.insert(octets).second) continue;
        sortie += convertir_certificat_pem(
            std::span(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()));
    }
    // The end of the file reads as an error; nothing else is to be reported.
    ERR_clear_error();
}

std::optional<std::string> variable(const char* nom) {
    const char* valeur = std::getenv(nom);
    if (valeur == nullptr || *valeur == '\0') return std::nullopt;
    return std::string(valeur);
}

// Accepts a folder only if it is a real directory, owned by the effective user, with permissions
// exactly 0700. A folder at 0755 is refused with "mode 755" in the message.
Resultat<fs::path> verifier_dossier_prive(const fs::path& dossier) {
    struct stat etat {};
    // lstat does not follow links, so a symbolic link is refused by the directory test even when
    // it points to a suitable folder.
    if (::lstat(dossier.c_str(), &etat) != 0)
        return erreur(fmt::format("dossier privé « {} » : {}", dossier.string(), texte_systeme(errno)));
    if (!S_ISDIR(etat.st_mode))
        return erreur(fmt::format("dossier privé « {} » refusé : ce n'est pas un dossier", dossier.string()));
    if (etat.st_uid != ::geteuid())
        return erreur(fmt::format("dossier privé « {} » refusé : il appartient à un autre utilisateur", dossier.string()));
    if ((etat.st_mode & 0777) != 0700)
        return erreur(fmt::format("dossier privé « {} » refusé : mode {:03o} au lieu de 700", dossier.string(),
                                  etat.st_mode & 0777));
    return dossier;
}

}  // namespace

// ----- Pieces of "config" ---------------------------------------------------------------------

std::string nom_peripherique_moteur(const std::optional<std::string>& id) {
    if (id) {
        const std::string_view rogne = texte::rogner(*id);
        if (!rogne.empty()) return std::string(rogne);
    }
    return "default";
}

// 32 hexadecimal digits and 4 hyphens make 36 characters, the hyphens at positions 8, 13, 18 and
// 23. Capital letters are refused, and the version digit is not checked.
bool est_uuid_valide(const std::optional<std::string>& texte) {
    if (!texte || texte->size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = (*texte)[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// ----- Paths ----------------------------------------------------------------------------------

bool est_sans_blanc(const fs::path& chemin) { return sans_blanc(chemin.native()); }

// Unlike est_sans_blanc, this tests the path as ecrire_chemin_moteur renders it, so the two can
// disagree on the same folder.
bool chemin_sans_blanc(const fs::path& chemin) { return sans_blanc(ecrire_chemin_moteur(chemin)); }

// Creates the last folder only; its parent must exist. A folder already there is checked, not
// repaired: with mode 0755 it is refused rather than changed.
Resultat<fs::path> creer_dossier_prive(const fs::path& dossier) {
    if (::mkdir(dossier.c_str(), 0700) == 0) {
        // The mode asked may have been narrowed further by the umask; ours must be exactly 0700.
        if (::chmod(dossier.c_str(), 0700) != 0)
            return erreur(fmt::format("dossier privé « {} » : {}", dossier.string(), texte_systeme(errno)));
    } else if (errno != EEXIST) {
        return erreur(fmt::format("dossier privé « {} » : {}", dossier.string(), texte_systeme(errno)));
    }
    return verifier_dossier_prive(dossier);
}

Resultat<fs::path> dossier_temporaire_prive() {
    // A runtime folder that is set but fails the check is an error; /tmp is not tried, and the
    // runtime folder is not created here. Without the variable, user 1000 gets /tmp/quorlin-1000.
    if (auto execution = variable("XDG_RUNTIME_DIR")) return verifier_dossier_prive(*execution);
    return creer_dossier_prive(fs::path("/tmp") / fmt::format("quorlin-{}", ::geteuid()));
}

// Prefers the engine folder, then a subfolder of the private one, which it names but does not
// create. When neither will do, construire_config writes "none" for the ringback and busy tones.
std::optional<fs::path> choisir_dossier_tonalites(const ParametresMoteur& parametres) {
    if (chemin_sans_blanc(parametres.dossier_moteur)) return parametres.dossier_moteur;
    auto prive = dossier_temporaire_prive();
    if (!prive) return std::nullopt;
    const fs::path dossier = prive.valeur() / DOSSIER_TONALITES_PRIVE;
    if (!chemin_sans_blanc(dossier)) return std::nullopt;
    return dossier;
}

std::optional<fs::path> choisir_dossier_confiance(const fs::path& dossier_moteur) {
    if (est_sans_blanc(dossier_moteur)) return dossier_moteur;
    auto prive = dossier_temporaire_prive();
    if (!prive) return std::nullopt;
    const fs::path dossier = prive.valeur() / DOSSIER_CONFIANCE_PRIVE;
    if (!est_sans_blanc(dossier)) return std::nullopt;
    return dossier;
}

// ----- The engine folder ----------------------------------------------------------------------

Resultat<std::uint16_t> ecrire_configuration_moteur(const ParametresMoteur& parametres) {
    // Both folders must exist before anything is written. A failure before the tones step returns
    // at once and leaves the files already written.
    if (auto cree = creer_dossiers(parametres.dossier_moteur); !cree) return erreur(cree.erreur());
    if (auto cree = creer_dossiers(parametres.dossier_enregistrements); !cree) return erreur(cree.erreur());
    auto port = reserver_port();
    if (!port) return port;
    const auto dossier_tonalites = choisir_dossier_tonalites(parametres);

    using coffre::fichier_local::ecrire_fichier_atomique;
    const auto& dossier = parametres.dossier_moteur;
    const std::string config = construire_config(parametres, port.valeur(), dossier_tonalites);
    if (auto ecrit = ecrire_fichier_atomique(dossier / "config", config); !ecrit) return erreur(ecrit.erreur());
    // Both files are emptied at each call, so accounts left by an earlier run are not loaded; they
    // are added afterwards with uanew.
    for (const auto* nom : {"accounts", "contacts"})
        if (auto ecrit = ecrire_fichier_atomique(dossier / nom, std::string_view()); !ecrit)
            return erreur(ecrit.erreur());
    // The file follows the same test as the uuid module in config. Without a valid identity an
    // older file is removed, so it does not outlive the setting.
    if (est_uuid_valide(parametres.instance)) {
        if (auto ecrit = ecrire_fichier_atomique(dossier / "uuid", *parametres.instance); !ecrit)
            return erreur(ecrit.erreur());
    } else {
        ::unlink((dossier / "uuid").c_str());
    }
    // The engine plays whatever tone files are there when these cannot be written.
    if (dossier_tonalites) (void)tonalites::ecrire_tonalites(*dossier_tonalites);
    return port;
}

// ----- Accounts -------------------------------------------------------------------------------

std::string composer_ligne_compte(const CompteSip& compte, std::uint32_t intervalle) {
    // An empty transport becomes "udp": user 100 on domain pbx gives <sip:100@pbx;transport=udp>.
    const std::string_view transport = compte.transport.empty() ? std::string_view("udp") : compte.transport;
    const std::string adresse = fmt::format("<sip:{}@{};transport={}>", compte.utilisateur, compte.domaine, transport);
    std::string ligne;
    if (!texte::rogner(compte.nomAffiche).empty()) {
        std::string nom = compte.nomAffiche;
        // These characters would end the quoted name, open or close an address, or break the
        // one-line form.
        std::erase_if(nom, [](char c) { return c == '\n' || c == '\r' || c == '"' || c == '<' || c == '>'; });
        ligne = fmt::format("\"{}\" {}", nom, adresse);
    } else {
        ligne = adresse;
    }
    if (const auto auth = texte::rogner(compte.identifiantAuth); !auth.empty()) ligne += fmt::format(";auth_user={}", auth);
    ligne += fmt::format(";auth_pass={}", compte.motDePasse);
    if (const auto proxy = texte::rogner(compte.proxy); !proxy.empty()) {
        const bool avec_schema = proxy.starts_with("sip:") || proxy.starts_with("sips:");
        // The value is quoted because it contains a ";" of its own. Proxy "host:5060" gives
        // ;outbound="sip:host:5060;lr", and a sip: or sips: prefix already there is not doubled.
        ligne += fmt::format(";outbound=\"{}{};lr\"", avec_schema ? "" : "sip:", proxy);
    }
    ligne += fmt::format(";regint={}", intervalle);
    ligne += ";answermode=manual;audio_codecs=opus/48000/1,PCMA,PCMU;ptime=20";
    ligne += ";mwi=yes;dtmfmode=rtpevent";
    return ligne;
}

CompteSip convertir_compte_standard(const CompteStandard& compte, TransportStandard transport) {
    CompteSip sip;
    sip.utilisateur = compte.utilisateur;
    sip.motDePasse = compte.motDePasse;
    sip.domaine = compte.serveur;
    sip.transport = std::string(nom_transport(transport));
    return sip;
}

// ----- Trust ----------------------------------------------------------------------------------

std::optional<ChoixConfiance> choisir_confiance_moteur(const std::optional<standard::modeles::chiffre::BlocChiffrement>& bloc,
                                                       bool avec_racines,
                                                       const VerificationCertificat& verifier_certificat) {
    if (!bloc) return std::nullopt;
    if (bloc->verification == "autorite") return RacinesSysteme{};
    auto der = verifier_certificat(*bloc);
    // A certificate that fails verification gives no choice at all; it does not fall back on the
    // system's roots.
    if (!der) return std::nullopt;
    std::string pem = convertir_certificat_pem(der.valeur());
    if (avec_racines) return CertificatEtRacines{std::move(pem)};
    return Certificat{std::move(pem)};
}

// Base64 is cut at 64 characters a line: 100 bytes encode to 136 characters and give lines of 64,
// 64 and 8. append takes only what is left for the last one.
std::string convertir_certificat_pem(std::span<const std::uint8_t> der) {
    const std::string base64 = commun::base64::encoder_base64(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t debut = 0; debut < base64.size(); debut += 64) {
        pem.append(base64, debut, 64);
        pem += '\n';
    }
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

std::string lire_racines_systeme_pem() {
    std::set<std::string> vus;
    std::string racines;
    const auto fichier = variable(X509_get_default_cert_file_env());
    const auto dossiers = variable(X509_get_default_cert_dir_env());
    // Setting either variable replaces the built-in default file: with only the folder variable
    // set, that file is not read.
    if (!fichier && !dossiers) {
        ajouter_racines(X509_get_default_cert_file(), vus, racines);
        return racines;
    }
    if (fichier) ajouter_racines(*fichier, vus, racines);
    if (dossiers) {
        // A list of folders, as OpenSSL reads the variable; each folder's files in name order.
        std::string_view reste = *dossiers;
        while (!reste.empty()) {
            const auto fin = reste.find(':');
            const fs::path dossier(reste.substr(0, fin));
            std::error_code code;
            std::vector<fs::path> fichiers;
            for (fs::directory_iterator entree(dossier, code); !code && entree != fs::directory_iterator();
                 entree.increment(code))
                if (std::error_code ignore; entree->is_regular_file(ignore)) fichiers.push_back(entree->path());
            // Directory order is unspecified, so sorting keeps the output the same from run to
            // run.
            std::sort(fichiers.begin(), fichiers.end());
            for (const auto& chemin : fichiers) ajouter_racines(chemin.string(), vus, racines);
            // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and
            // the loop would not end.
            if (fin == std::string_view::npos) break;
            reste.remove_prefix(fin + 1);
        }
    }
    return racines;
}

// racines is called only for choices that include the system's roots, so a lone certificate does
// not cause them to be read.
std::string texte_fichier_confiance(const ChoixConfiance& choix, const std::function<std::string()>& racines) {
    if (const auto* certificat = std::get_if<Certificat>(&choix)) return certificat->pem;
    if (std::holds_alternative<RacinesSysteme>(choix)) return racines();
    const auto& pem = std::get<CertificatEtRacines>(choix).pem;
    const std::string systeme = racines();
    // With no roots found the certificate stands alone. Otherwise it comes first, with a newline
    // added unless the roots begin with one, so an END and a BEGIN marker never share a line.
    if (texte::rogner(systeme).empty()) return pem;
    return pem + (systeme.starts_with('\n') ? "" : "\n") + systeme;
}

}  // namespace quorlin::moteur::configuration
