// The core's engine configuration turned into the one Debian's baresip 1.0.0 runs with.

#include "configuration_relais.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorlin::relais::configuration {
namespace {

// Shared input of the three tests, each of which parses it afresh and edits the parsed lines, so a
// change here moves the expectations of all of them. Some entries are there to be dropped:
// netroam.so, which the fake module lookup denies, and the busy and error tones, whose values are
// not plain file names.
const std::string CONFIG_COEUR =
    "poll_method             select\n"
    "net_interface           127.0.0.1\n"
    "audio_player            alsa,hw:1\n"
    "audio_source            alsa,default\n"
    "audio_alert             alsa,hw:1\n"
    "module                  g711.so\n"
    "module                  opus.so\n"
    "module                  auconv.so\n"
    "module                  mixminus.so\n"
    "module                  alsa.so\n"
    "module                  webrtc_aec.so\n"
    "module                  sndfile.so\n"
    "module                  netroam.so\n"
    "module_app              menu.so\n"
    "module_app              ctrl_tcp.so\n"
    "ctrl_tcp_listen         127.0.0.1:4321\n"
    "snd_path                /donnees/enregistrements-en-cours\n"
    "ring_aufile             sonnerie.wav\n"
    "callwaiting_aufile      signal-attente.wav\n"
    "audio_path              /donnees/moteur\n"
    "ringback_aufile         retour-appel.wav\n"
    "busy_aufile             ../occupation.wav\n"
    "error_aufile            none\n";

// Settings common to the tests. The conference flag and the default-route address keep their
// defaults here, and a test that depends on either sets it on the returned copy.
ParametresRelais parametres(bool carte_son) {
    ParametresRelais p;
    p.dossier_prive = "/donnees/moteur/baresip-1.0.0";
    p.port_moteur = 5555;
    p.port_sip = 6000;
    p.carte_son = carte_son;
    // The lookup is expected to receive the bare module name: with "netroam.so" the comparison
    // would not match and the module would count as present.
    p.module_existe = [](std::string_view nom) { return nom != "netroam"; };
    p.enregistrement = true;
    return p;
}

// Keeps file order and duplicates, so comparing with a whole vector also checks how many times a
// key is written and in what order. A key that is absent gives an empty vector.
std::vector<std::string> valeurs(const Lignes& lignes, const std::string& cle) {
    std::vector<std::string> v;
    for (const auto& [c, valeur] : lignes)
        if (c == cle) v.push_back(valeur);
    return v;
}

TEST(ConfigurationRelais, TraductionAvecEtSansCarteSon) {
    // The last two fields have defaults so that a row names them only when it departs from the
    // plain case: no conference, and the source already in the shared input.
    struct Cas {
        bool carte_son;
        std::vector<std::string> modules, source, lecteur;
        bool conference = false;
        std::string source_coeur = "alsa,default";
    };
    // The same input gives each row. With a card, "alsa,default" passes through unchanged; without
    // one it becomes "ausine,440", the player becomes "aubridge,silence", and alsa.so gives way to
    // aubridge.so and ausine.so. No row expects auconv.so or webrtc_aec.so, although the lookup
    // says they exist. The last row names a sine without a card, so 700 must survive instead of
    // the 440 fallback.
    const Cas cas[] = {
        {true, {"g711.so", "opus.so", "quorlin_enregistrement.so", "alsa.so"}, {"alsa,default"}, {"alsa,hw:1"}},
        {false, {"g711.so", "opus.so", "quorlin_enregistrement.so", "aubridge.so", "ausine.so"}, {"ausine,440"}, {"aubridge,silence"}},
        // "sndfile" is our recording module, "mixminus" our conference module, each in its place (the mix
        // before the recorder); a sine the core names is the source, card or not.
        {true, {"g711.so", "opus.so", "quorlin_conference.so", "quorlin_enregistrement.so", "alsa.so", "ausine.so"}, {"ausine,700"},
         {"alsa,hw:1"}, true, "ausine,700"},
        {false, {"g711.so", "opus.so", "quorlin_enregistrement.so", "aubridge.so", "ausine.so"}, {"ausine,700"}, {"aubridge,silence"},
         false, "ausine,700"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(testing::Message() << c.carte_son << " " << c.conference << " " << c.source_coeur);
        auto coeur = lire_config(CONFIG_COEUR);
        // The value is replaced in place, so the input still holds a single audio_source line.
        for (auto& [cle, valeur] : coeur)
            if (cle == "audio_source") valeur = c.source_coeur;
        auto p = parametres(c.carte_son);
        p.conference = c.conference;
        const auto plan = traduire_configuration(coeur, p);
        // A refused plan has no configuration to read, so the test stops here with the
        // translator's error, and later rows do not run.
        ASSERT_TRUE(plan) << plan.erreur();
        const auto lignes = lire_config(plan->config);
        EXPECT_EQ(valeurs(lignes, "module"), c.modules);
        EXPECT_EQ(valeurs(lignes, "audio_source"), c.source);
        EXPECT_EQ(valeurs(lignes, "audio_player"), c.lecteur);
        // Two control ports are in play: the engine listens on 5555, while the 4321 the core asked
        // for must come back in port_coeur.
        EXPECT_EQ(valeurs(lignes, "ctrl_tcp_listen"), std::vector<std::string>{"127.0.0.1:5555"});
        EXPECT_EQ(valeurs(lignes, "sip_listen"), std::vector<std::string>{"127.0.0.1:6000"});
        // The engine gets a relative folder name, and the absolute path the core gave is returned
        // apart, in dossier_enregistrements.
        EXPECT_EQ(valeurs(lignes, "snd_path"), std::vector<std::string>{"enregistrements"});
        EXPECT_EQ(valeurs(lignes, "audio_path"), std::vector<std::string>{"/donnees/moteur/baresip-1.0.0"});
        EXPECT_EQ(valeurs(lignes, "module_path"), std::vector<std::string>{"/donnees/moteur/baresip-1.0.0/modules"});
        EXPECT_TRUE(valeurs(lignes, "ring_aufile").empty());
        EXPECT_EQ(plan->port_coeur, 4321);
        EXPECT_EQ(plan->dossier_enregistrements, std::filesystem::path("/donnees/enregistrements-en-cours"));
        // Plain names only, each under 1.0.0's own name; "none" and a path are left out.
        using Tonalites = std::vector<std::pair<std::string, std::filesystem::path>>;
        // The source paths are still built from the core's own audio_path, /donnees/moteur, even
        // though the engine's audio_path now names the private folder.
        EXPECT_EQ(plan->tonalites, (Tonalites{{"ring.wav", "/donnees/moteur/sonnerie.wav"},
                                              {"callwaiting.wav", "/donnees/moteur/signal-attente.wav"},
                                              {"ringback.wav", "/donnees/moteur/retour-appel.wav"}}));
    }
}

// The engine listens for SIP where the settings say, never on every interface while it has a choice.
TEST(ConfigurationRelais, EcouteSipSurLInterfaceNommee) {
    struct Cas {
        const char* nom;
        std::optional<std::string> interface, par_defaut;
        std::string attendu;
    };
    const Cas cas[] = {
        {"interface nommée", "10.0.0.5", "192.168.1.20", "10.0.0.5:6000"},
        {"aucune : l'adresse de la route par défaut", std::nullopt, "192.168.1.20", "192.168.1.20:6000"},
        {"un nom qui n'est pas une adresse", "eth0", "192.168.1.20", "192.168.1.20:6000"},
        {"aucune route encore", std::nullopt, std::nullopt, "0.0.0.0:6000"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto lignes = lire_config(CONFIG_COEUR);
        // The shared input already names 127.0.0.1. Without this removal the rows with no
        // interface would still have one, and the others would have two.
        std::erase_if(lignes, [](const auto& l) { return l.first == "net_interface"; });
        if (c.interface) lignes.emplace_back("net_interface", *c.interface);
        auto p = parametres(true);
        p.adresse_par_defaut = c.par_defaut;
        const auto plan = traduire_configuration(lignes, p);
        ASSERT_TRUE(plan) << plan.erreur();
        EXPECT_EQ(valeurs(lire_config(plan->config), "sip_listen"), std::vector<std::string>{c.attendu});
    }
}

TEST(ConfigurationRelais, CeQuiEstRefuseOuOmis) {
    auto sans_port = lire_config(CONFIG_COEUR);
    std::erase_if(sans_port, [](const auto& l) { return l.first == "ctrl_tcp_listen"; });
    EXPECT_FALSE(traduire_configuration(sans_port, parametres(true)));

    auto relatif = lire_config(CONFIG_COEUR);
    // A relative recordings folder makes the whole translation fail while sndfile.so is still
    // among the modules.
    for (auto& l : relatif)
        if (l.first == "snd_path") l.second = "enregistrements";
    EXPECT_FALSE(traduire_configuration(relatif, parametres(true)));

    // Our recording module missing: 1.0.0's "sndfile" is not loaded in its place, nothing records.
    auto sans_module = parametres(true);
    // Unlike the two refusals above, this must still yield a plan, only without a recordings
    // folder.
    sans_module.enregistrement = false;
    const auto sans_enregistreur = traduire_configuration(lire_config(CONFIG_COEUR), sans_module);
    ASSERT_TRUE(sans_enregistreur);
    EXPECT_FALSE(sans_enregistreur->dossier_enregistrements);
    const auto modules = valeurs(lire_config(sans_enregistreur->config), "module");
    EXPECT_EQ(std::count(modules.begin(), modules.end(), "sndfile.so"), 0);
    EXPECT_EQ(std::count(modules.begin(), modules.end(), "quorlin_enregistrement.so"), 0);

    // Recording off: no sndfile, no recording folder, and a relative one does not matter.
    std::erase_if(relatif, [](const auto& l) { return l.second == "sndfile.so"; });
    // The same relative folder was refused above, and the recording module is still declared
    // present: removing the sndfile.so line alone makes the difference.
    const auto plan = traduire_configuration(relatif, parametres(true));
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->dossier_enregistrements);
    EXPECT_TRUE(valeurs(lire_config(plan->config), "snd_path").empty());
}

}  // namespace
}  // namespace quorlin::relais::configuration
