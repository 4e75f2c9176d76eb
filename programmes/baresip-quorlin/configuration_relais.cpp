#include "configuration_relais.hpp"

#include "moteur/configuration.hpp"
#include "moteur/protocole.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorlin::relais::configuration {
namespace {

// The core's modules that 1.0.0 lacks, and the audio drivers it names (replaced below).
constexpr std::array<std::string_view, 8> MODULES_ABSENTS = {
    "wasapi", "auconv", "auresamp", "netroam", "augain", "webrtc_aec", "alsa", "ausine"};

// The core's tone keys and the names 1.0.0 plays from its audio folder.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> TONALITES = {{
    {"ring_aufile", "ring.wav"},
    {"callwaiting_aufile", "callwaiting.wav"},
    {"ringback_aufile", "ringback.wav"},
    {"busy_aufile", "busy.wav"},
    {"error_aufile", "error.wav"},
    {"notfound_aufile", "notfound.wav"},
}};

std::string_view rogner(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A file name from the core's configuration: a plain name, used only inside its folder.
bool nom_simple(std::string_view nom) {
    return !nom.empty() && nom != "." && nom != ".." && nom.find('/') == std::string_view::npos &&
           nom.find('\0') == std::string_view::npos;
}

}  // namespace

Lignes lire_config(std::string_view texte) {
    Lignes lignes;
    while (!texte.empty()) {
        const auto fin = texte.find('\n');
        const auto ligne = rogner(texte.substr(0, fin));
        texte = fin == std::string_view::npos ? std::string_view() : texte.substr(fin + 1);
        if (ligne.empty() || ligne.front() == '#') continue;
        const auto blanc = ligne.find_first_of(" \t");
        lignes.emplace_back(std::string(ligne.substr(0, blanc)),
                            blanc == std::string_view::npos ? std::string() : std::string(rogner(ligne.substr(blanc))));
    }
    return lignes;
}

std::optional<std::string> adresse_ecoute_sip(const Lignes& coeur, const std::optional<std::string>& adresse_par_defaut) {
    std::string interface;
    for (const auto& [cle, valeur] : coeur) {
        if (cle == "sip_listen") return std::nullopt;
        if (cle == "net_interface") interface = valeur;
    }
    // Only where the settings say: the interface they name, else the address the engine calls
    // its own. Every interface only while the machine has no route at all, so that the network
    // that comes up later is heard.
    const bool ipv4 = !interface.empty() && interface.size() <= 15 &&
                      interface.find_first_not_of("0123456789.") == std::string::npos;
    return ipv4 ? interface : adresse_par_defaut.value_or("0.0.0.0");
}

commun::Resultat<PlanRelais> traduire_configuration(const Lignes& coeur, const ParametresRelais& p) {
    using moteur::configuration::ecrire_ligne_config;
    PlanRelais plan;
    std::string& t = plan.config;
    std::optional<std::filesystem::path> dossier_tonalites, dossier_enregistrements;
    std::optional<std::string> sinus;
    std::vector<std::pair<std::string, std::string>> tonalites;
    bool enregistre = false, port_lu = false;

    ecrire_ligne_config(t, "module_path",
                        moteur::configuration::ecrire_chemin_moteur(p.dossier_prive / DOSSIER_MODULES_PRIVE));
    for (const auto& [cle, valeur] : coeur) {
        if (cle == "ctrl_tcp_listen") {
            const auto deux_points = valeur.rfind(':');
            const auto port = moteur::protocole::lire_decimal_u32(
                deux_points == std::string::npos ? std::string_view() : std::string_view(valeur).substr(deux_points + 1));
            if (!port || *port == 0 || *port > 65535) return commun::erreur(fmt::format("Port de contrôle illisible : {}", valeur));
            plan.port_coeur = static_cast<std::uint16_t>(*port);
            port_lu = true;
            ecrire_ligne_config(t, cle, fmt::format("127.0.0.1:{}", p.port_moteur));
        } else if (cle == "module") {
            std::string_view nom = valeur;
            if (nom.ends_with(".so")) nom.remove_suffix(3);
            if (nom == "mixminus") {
                // Ours mixes the conference, in the mix's place: before the recorder, so that
                // each call's sent side is recorded as its caller hears it, the other joined
                // callers with the user (encoding filters run in the modules' order).
                if (p.conference) ecrire_ligne_config(t, cle, MODULE_CONFERENCE);
                continue;
            }
            if (std::find(MODULES_ABSENTS.begin(), MODULES_ABSENTS.end(), nom) != MODULES_ABSENTS.end()) continue;
            if (nom == "sndfile") {
                // Ours records each call under its own name; 1.0.0's is never loaded.
                if (!p.enregistrement) continue;
                enregistre = true;
                ecrire_ligne_config(t, cle, MODULE_ENREGISTREMENT);
                continue;
            }
            if (!p.module_existe || !p.module_existe(nom)) continue;
            ecrire_ligne_config(t, cle, valeur);
        } else if (cle == "audio_source" && valeur.starts_with("ausine,")) {
            sinus = valeur;   // written below
        } else if (cle == "audio_player" || cle == "audio_source" || cle == "audio_alert") {
            if (!p.carte_son) continue;   // written below
            // The device keeps its name; the driver is ALSA whatever the core named.
            const auto virgule = valeur.find(',');
            ecrire_ligne_config(t, cle, fmt::format("alsa,{}", virgule == std::string::npos ? "default" : valeur.substr(virgule + 1)));
        } else if (cle == "snd_path") {
            dossier_enregistrements = std::filesystem::path(valeur);
        } else if (cle == "audio_path") {
            dossier_tonalites = std::filesystem::path(valeur);
        } else if (std::any_of(TONALITES.begin(), TONALITES.end(), [&](const auto& e) { return e.first == cle; })) {
            tonalites.emplace_back(cle, valeur);
        } else {
            ecrire_ligne_config(t, cle, valeur);
        }
    }
    if (!port_lu) return commun::erreur("La configuration du moteur ne donne pas de port de contrôle.");
    if (const auto adresse = adresse_ecoute_sip(coeur, p.adresse_par_defaut); adresse && p.port_sip != 0)
        ecrire_ligne_config(t, "sip_listen", fmt::format("{}:{}", *adresse, p.port_sip));

    if (p.carte_son) {
        ecrire_ligne_config(t, "module", "alsa.so");
    } else {
        // No card: a bridge player with no matching source swallows the sound. 1.0.0 has no
        // silent source that works (a 0 Hz sine stalls "accept"), so a sine stands in.
        ecrire_ligne_config(t, "module", "aubridge.so");
        ecrire_ligne_config(t, "audio_player", "aubridge,silence");
        ecrire_ligne_config(t, "audio_alert", "aubridge,silence");
    }
    // A sine the configuration names (a test peer's own tone) is its source, card or not; it
    // wants 48 kHz stereo.
    if (!p.carte_son || sinus) {
        ecrire_ligne_config(t, "module", "ausine.so");
        ecrire_ligne_config(t, "audio_source", sinus.value_or("ausine,440"));
        ecrire_ligne_config(t, "ausrc_srate", "48000");
        ecrire_ligne_config(t, "ausrc_channels", "2");
    }
    ecrire_ligne_config(t, "audio_path", moteur::configuration::ecrire_chemin_moteur(p.dossier_prive));
    if (enregistre) {
        if (!dossier_enregistrements || !dossier_enregistrements->is_absolute())
            return commun::erreur("Le dossier des enregistrements du moteur n'est pas un chemin absolu.");
        plan.dossier_enregistrements = dossier_enregistrements;
        // Through the link in the private folder, where 1.0.0 runs: a short name with no blank in
        // it, whatever the data folder's path holds.
        ecrire_ligne_config(t, "snd_path", DOSSIER_ENREGISTREMENTS_PRIVE);
    }
    if (dossier_tonalites && dossier_tonalites->is_absolute()) {
        for (const auto& [cle, nom] : tonalites) {
            if (!nom_simple(nom) || nom == "none") continue;
            const auto it = std::find_if(TONALITES.begin(), TONALITES.end(), [&](const auto& e) { return e.first == cle; });
            plan.tonalites.emplace_back(std::string(it->second), *dossier_tonalites / nom);
        }
    }
    return plan;
}

}  // namespace quorlin::relais::configuration
