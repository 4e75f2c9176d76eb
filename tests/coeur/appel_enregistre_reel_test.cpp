// A recorded call from end to end: the program's core on the engine stand-in over Debian's
// baresip, registered as 201 with kamailio on loopback and the office's recording policy
// "toujours"; a peer (202) calls, the page answers, the peer hangs up. The engine's dumps are
// attached to the call, handed over when closed, and the recording job stores "<id>.flac.qrp".
// Hard links made as soon as the dumps appear keep the engine's audio for the comparison, sample
// for sample, after the job has deleted them. Quitting the program during such a call keeps its
// recording too.

#include "cadre/sortie.hpp"
#include "coeur/banc_moteur.hpp"
#include "coeur/enregistrement.hpp"
#include "coeur/entretien.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/evenements.hpp"
#include "coeur/historique.hpp"
#include "coffre/enregistrements.hpp"
#include "coffre/fichier_local.hpp"
#include "faux/application_faux.hpp"
#include "faux/correspondant.hpp"
#include "faux/registraire.hpp"
#include "moteur/audio_essai.hpp"
#include "moteur/wav.hpp"
#include "standard/annuaire_standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/annuaire.hpp"
#include "velmorand/service_cabinet.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <thread>

namespace quorlin::coeur::essai {
namespace {

namespace fs = std::filesystem;
using faux::Correspondant;
using historique::StatutEnregistrement;
using Echantillons = std::vector<std::int16_t>;

// What a dump must become in its channel: mixed down to mono, brought to the recording's rate.
Echantillons attendu(const fs::path& copie, std::uint32_t frequence) {
    auto pcm = moteur::wav::lire_wav_pcm16(copie);
    if (!pcm) return {};
    Echantillons mono;
    for (std::size_t i = 0; i < pcm->echantillons.size(); i += pcm->canaux) {
        int somme = 0;
        for (std::size_t c = 0; c < pcm->canaux && i + c < pcm->echantillons.size(); ++c) somme += pcm->echantillons[i + c];
        mono.push_back(static_cast<std::int16_t>(somme / pcm->canaux));
    }
    return enregistrement::reechantillonner_pcm16(mono, pcm->frequence, frequence);
}

// The core registered as 201, and a call from the peer 202 answered from the page; under the
// policy "toujours", until both dumps exist and hold some audio each way.
struct AppelEnregistre {
    faux::Registraire registraire{std::map<std::string, std::string>{{"201", "secret-201"}, {"202", "secret-202"}}};
    const std::string domaine = "127.0.0.1:" + std::to_string(registraire.port());
    BancMoteur banc;
    faux::ApplicationFaux page;
    Correspondant pair;
    std::string id_pair, id;
    const fs::path depots = banc.dossier / "enregistrements-en-cours";
    faux::DossierTemporaire copies;
    std::map<std::string, fs::path> copie;  // "enc" / "dec"
    std::map<std::string, fs::perms> droits;  // each dump's mode as it first appeared

    explicit AppelEnregistre(const fs::path& donnees = "donnees")
        : banc{true, false, "", Correspondant::executable(),
               coffre::comptes::CompteSip{"201", "secret-201", domaine, "", "", "", "udp"}, COMPTE_STANDARD, donnees} {}

    // The engine started under `politique`, registered.
    void demarrer(std::uint8_t politique) {
        banc.lire([&](auto& e) {
            e.veille.adresse_reseau = "127.0.0.1";
            e.enregistrement_effectif = politique;  // unless "jamais", the engine loads its dump module
            return 0;
        });
        superviseur::lancer_superviseur(banc.coeur);
        ASSERT_TRUE(banc.attendre([](const auto& e) { return e.inscription_etat == coeur::EtatInscription::Inscrit; }));
        page.application.coeur = banc.coeur;
    }

    // The peer's call, answered from the page.
    void repondre() {
        pair.inscrire("202", domaine);
        id_pair = faux::id_de_numerotation(pair.commande("dial", "sip:201@" + domaine));
        ASSERT_FALSE(id_pair.empty());
        ASSERT_TRUE(banc.attendre([&](const auto& e) {
            for (const auto& a : e.appels)
                if (a.sens == appel::SensAppel::Entrant && !a.fin) id = a.id;
            return !id.empty();
        }));
        EXPECT_EQ(page.commande("decrocher", nlohmann::json{{"id", id}}.dump()), faux::ApplicationFaux::resolu("null"));
    }

    void decrocher() {
        ASSERT_NO_FATAL_FAILURE(demarrer(0));
        ASSERT_NO_FATAL_FAILURE(repondre());
        // Both dumps, as the engine names them in the folder it was given.
        ASSERT_TRUE(moteur::essai::attendre_que([&] {
            std::error_code ignore;
            for (const auto& f : fs::directory_iterator(depots, ignore)) {
                const auto nom = f.path().filename().string();
                const std::string voie = nom.ends_with("-enc.wav") ? "enc" : nom.ends_with("-dec.wav") ? "dec" : "";
                if (!voie.empty() && !copie.contains(voie) && fs::exists(f.path())) {
                    droits[voie] = fs::symlink_status(f.path(), ignore).permissions();
                    copie[voie] = copies / (voie + ".wav");
                    fs::create_hard_link(f.path(), copie[voie], ignore);
                }
            }
            return copie.size() == 2;
        }));
        std::this_thread::sleep_for(1500ms);  // some audio each way
    }
};

// The stored recording is the call's two dumps as the engine wrote them: the remote party's, then
// the microphone's, the shorter completed with silence, each at the stored rate; the caller's
// holding more than `secondes_distantes` of audio.
void comparer_aux_depots(const moteur::essai::FlacDecode& flac, std::map<std::string, fs::path>& copie,
                         double secondes_distantes = 0) {
    ASSERT_TRUE(flac.ok);
    ASSERT_EQ(flac.voies.size(), 2u);
    auto distant = attendu(copie["dec"], flac.frequence);
    auto local = attendu(copie["enc"], flac.frequence);
    ASSERT_FALSE(local.empty());
    ASSERT_GT(static_cast<double>(distant.size()), secondes_distantes * flac.frequence);
    const auto longueur = std::max(local.size(), distant.size());
    local.resize(longueur, 0);
    distant.resize(longueur, 0);
    EXPECT_EQ(flac.voies[0], distant);
    EXPECT_EQ(flac.voies[1], local);
    EXPECT_TRUE(std::any_of(distant.begin(), distant.end(), [](auto e) { return e != 0; })) << "la voix du correspondant";
}

bool disponible() {
    return fs::exists("/usr/bin/baresip") && faux::Registraire::disponible() && fs::exists(Correspondant::executable());
}

TEST(AppelEnregistreReel, DevientUnFlacChiffreEnFileDattente) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    AppelEnregistre essai;
    ASSERT_NO_FATAL_FAILURE(essai.decrocher());
    auto& banc = essai.banc;
    const auto& id = essai.id;
    const auto& depots = essai.depots;
    auto& copie = essai.copie;
    ASSERT_TRUE(essai.pair.commande("hangup", essai.id_pair).ok);

    // The job has run: queued (no acceptance from the office service yet: kept "local").
    const auto stocke = banc.dossier / "enregistrements" / (id + ".flac.qrp");
    ASSERT_TRUE(banc.attendre([&](const auto& e) {
        return !e.historique.empty() && e.historique[0].id == id && e.historique[0].enregistrement == StatutEnregistrement::Local;
    }));
    EXPECT_TRUE(fs::is_empty(depots));
    const auto file = banc.lire([](const auto& e) { return e.televersements; });
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].idAppel, id);
    EXPECT_EQ(file[0].fichier, stocke.string());
    EXPECT_FALSE(file[0].accepte);
    // The history is saved once the state is changed, outside the lock: wait for the file too.
    EXPECT_TRUE(moteur::essai::attendre_que([&] {
        const auto stockees = historique::charger_historique(banc.coeur->fichier_historique);
        return !stockees.empty() && stockees[0].enregistrement == StatutEnregistrement::Local;
    }));

    // The stored file: the remote party's dump, then the microphone's.
    const auto blob = moteur::essai::lire_texte(stocke);
    auto clair = coffre::fichier_local::dechiffrer_local(banc.coeur->cle_locale.vue(), commun::crypto::octets_de(blob));
    ASSERT_TRUE(clair) << clair.erreur();
    EXPECT_EQ(file[0].taille, clair->size());
    comparer_aux_depots(moteur::essai::decoder_flac(*clair), copie);
}

// The engine killed during the call (no chance to complete its files' headers, which still say
// 0 bytes of audio): the call ends with the engine, its files are handed over after their delay,
// and the stored recording holds everything the engine wrote before it died.
TEST(AppelEnregistreReel, MoteurTueGardeLEnregistrement) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    AppelEnregistre essai;
    ASSERT_NO_FATAL_FAILURE(essai.decrocher());
    auto& banc = essai.banc;
    // baresip itself, the stand-in's one child.
    const auto releve = moteur::essai::lire_texte(banc.dossier / "moteur" / "baresip.pid");
    ASSERT_FALSE(releve.empty());
    std::ifstream enfants("/proc/" + releve + "/task/" + releve + "/children");
    pid_t baresip = 0;
    ASSERT_TRUE(enfants >> baresip);
    ASSERT_EQ(::kill(baresip, SIGKILL), 0);

    // The housekeeping's pass, as its task runs it every second, hands the files over once their
    // delay has passed (they are never reported closed).
    ASSERT_TRUE(moteur::essai::attendre_que([&] {
        entretien::passe_entretien(banc.coeur, 1);
        return banc.lire([&](const auto& e) {
            return !e.historique.empty() && e.historique[0].id == essai.id &&
                   e.historique[0].enregistrement != StatutEnregistrement::EnAttente;
        });
    }));
    ASSERT_EQ(banc.lire([](const auto& e) { return e.historique[0].enregistrement; }), StatutEnregistrement::Local);
    // Everything the engine wrote before it died: over a second of the caller's voice.
    comparer_aux_depots(enregistrement_stocke(banc, essai.id), essai.copie, 1.0);
}

// The engine drops a held call's receiving side from its filters: once the user resumes the call,
// a new dump of what the caller says comes and fills, or the rest of the call would be recorded
// without the caller.
TEST(AppelEnregistreReel, LaVoixDuCorrespondantRevientApresLAttente) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    AppelEnregistre essai;
    ASSERT_NO_FATAL_FAILURE(essai.decrocher());
    const auto commande = [&](bool active) {
        return essai.page.commande("attente", nlohmann::json{{"id", essai.id}, {"active", active}}.dump());
    };
    ASSERT_EQ(commande(true), faux::ApplicationFaux::resolu("null"));
    ASSERT_FALSE(essai.pair.evenement("CALL_REMOTE_SDP", essai.id_pair).is_null());
    ASSERT_EQ(commande(false), faux::ApplicationFaux::resolu("null"));
    // A dump of the received side other than the first, holding more than a header.
    EXPECT_TRUE(moteur::essai::attendre_que([&] {
        std::error_code ignore;
        for (const auto& f : fs::directory_iterator(essai.depots, ignore)) {
            const auto nom = f.path().filename();
            if (nom.string().ends_with("-dec.wav") && !fs::equivalent(f.path(), essai.copie["dec"], ignore) &&
                fs::file_size(f.path(), ignore) > 44 + 8000)
                return true;
        }
        return false;
    })) << "aucun nouvel enregistrement du correspondant après la reprise";
}

// A home folder long enough that a recording's path would pass the 127 bytes baresip 1.0.0's own
// recorder kept of it: the call is recorded all the same, and while it lasts its audio files are
// the user's alone.
TEST(AppelEnregistreReel, LongueMaisonEnregistreeEnPrive) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    const fs::path maison = "home/jean.dupont@cabinet-hoarau.re";
    AppelEnregistre essai(maison / ".local/share/re.quorlin.ruziz");
    ASSERT_GE((essai.banc.racine / maison).string().size(), 40u);
    ASSERT_NO_FATAL_FAILURE(essai.decrocher());
    auto& banc = essai.banc;
    for (const auto& [voie, droit] : essai.droits) {
        SCOPED_TRACE(voie);
        EXPECT_EQ(droit, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Where the engine writes them and they wait for the recording job.
    std::error_code ignore;
    EXPECT_EQ(fs::symlink_status(essai.depots, ignore).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(banc.lire([&](const auto& e) {
        for (const auto& v : etat_interface::vues_appels(e.appels, commun::temps::maintenant()))
            if (v.id == essai.id) return v.enregistre;
        return false;
    }));
    ASSERT_TRUE(essai.pair.commande("hangup", essai.id_pair).ok);

    ASSERT_TRUE(banc.attendre([&](const auto& e) {
        return !e.historique.empty() && e.historique[0].id == essai.id &&
               e.historique[0].enregistrement == StatutEnregistrement::Local;
    }));
    const auto flac = enregistrement_stocke(banc, essai.id);
    ASSERT_TRUE(flac.ok);
    ASSERT_EQ(flac.voies.size(), 2u);
    EXPECT_TRUE(std::any_of(flac.voies[0].begin(), flac.voies[0].end(), [](auto e) { return e != 0; }))
        << "la voix du correspondant";
}

// The office's policy turns to "toujours" while the engine runs without its recorder (started
// under "jamais"): nothing records the call, and the page is never told that it is recorded.
TEST(AppelEnregistreReel, EnregistrementQuiNeDemarrePasNestPasAnnonce) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    AppelEnregistre essai;
    auto& banc = essai.banc;
    ASSERT_NO_FATAL_FAILURE(essai.demarrer(1));
    banc.lire([](auto& e) { return e.enregistrement_effectif = 0; });
    // The call is answered by the running engine, without a new start.
    const auto generation = banc.lire([](const auto& e) { return e.generation_demarrage; });
    ASSERT_NO_FATAL_FAILURE(essai.repondre());
    const auto id = essai.id;

    // Established, the policy applied to it, and published: the page's view says not recorded.
    auto publie_etabli = [&] {
        for (const auto& etat : banc.pont->etats())
            for (const auto& a : etat.at("appels"))
                if (a.at("id") == id && a.at("phase") == "en_cours") return true;
        return false;
    };
    ASSERT_TRUE(banc.attendre([&](const auto& e) {
        for (const auto& a : e.appels)
            if (a.id == id) return a.decrocheLe.has_value() && a.enregistre;
        return false;
    }));
    ASSERT_TRUE(moteur::essai::attendre_que(publie_etabli));
    ASSERT_TRUE(essai.pair.commande("hangup", essai.id_pair).ok);
    ASSERT_TRUE(banc.attendre([&](const auto& e) { return !e.historique.empty() && e.historique[0].id == id; }));
    EXPECT_EQ(banc.lire([](const auto& e) { return e.historique[0].enregistrement; }), StatutEnregistrement::Aucun);
    EXPECT_EQ(banc.lire([](const auto& e) { return e.generation_demarrage; }), generation);
    for (const auto& etat : banc.pont->etats())
        for (const auto& a : etat.at("appels"))
            if (a.at("id") == id) {
                EXPECT_EQ(a.at("enregistre"), false) << a.dump();
            }
}

// Quitting during the call: the orderly stop ends the call with its history line and hands its
// recording over once the engine has exited, and the job has stored it before the stop returns.
TEST(AppelEnregistreReel, QuitterPendantLAppelGardeLEnregistrement) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    AppelEnregistre essai;
    ASSERT_NO_FATAL_FAILURE(essai.decrocher());
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_TRUE(cadre::sortie::sur_sortie_application(essai.page.application));
    EXPECT_LT(std::chrono::steady_clock::now() - debut, cadre::sortie::BORNE_SORTIE + cadre::sortie::ATTENTE_ENREGISTREMENT + 3s);

    auto& banc = essai.banc;
    const auto lignes = historique::charger_historique(banc.coeur->fichier_historique);
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(lignes[0].id, essai.id);
    EXPECT_EQ(lignes[0].issue, historique::IssueAppel::Abouti);
    EXPECT_EQ(lignes[0].enregistrement, StatutEnregistrement::Local);
    EXPECT_TRUE(fs::is_empty(essai.depots));
    const auto stocke = banc.dossier / "enregistrements" / (essai.id + ".flac.qrp");
    const auto blob = moteur::essai::lire_texte(stocke);
    auto clair = coffre::fichier_local::dechiffrer_local(banc.coeur->cle_locale.vue(), commun::crypto::octets_de(blob));
    ASSERT_TRUE(clair) << clair.erreur();
    const auto flac = moteur::essai::decoder_flac(*clair);
    ASSERT_TRUE(flac.ok);
    EXPECT_EQ(flac.voies.size(), 2u);
    EXPECT_FALSE(banc.lire([](const auto& e) { return e.moteur.has_value(); }));
}

// After a restart, the office's policy "toujours" that the cached directory holds records the
// station's calls before the switchboard is reached again: here its relay cannot be reached at
// all, so the re-read a new registration asks for fails and nothing but the cache gives the policy.
TEST(AppelEnregistreReel, PolitiqueDeLAnnuaireGardeApresRedemarrage) {
    if (!disponible()) GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    faux::Registraire registraire{std::map<std::string, std::string>{{"p-201", "secret-p-201"}, {"202", "secret-202"}}};
    const std::string domaine = "127.0.0.1:" + std::to_string(registraire.port());
    struct Relais {
        standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();
        Relais() {
            standard::client_standard::definir_configuration_standard({"https://127.0.0.1:1/postes/appairage", std::nullopt});
            evenements::definir_relecture_annuaire(standard::annuaire_standard::relire_annuaire);
        }
        ~Relais() {
            evenements::definir_relecture_annuaire(nullptr);
            standard::client_standard::definir_configuration_standard(avant);
        }
    } injoignable;
    BancMoteur banc{false, true, "", Correspondant::executable(), COMPTE_SIP,
                    coffre::comptes::CompteStandard{domaine, "p-201", "secret-p-201"}};

    // What the previous run kept of the office's directory, then the program started again.
    standard::modeles::annuaire::CabinetAnnuaire cabinet;
    cabinet.cabinet = "Cabinet";
    cabinet.enregistrement = standard::modeles::annuaire::PolitiqueEnregistrement::Toujours;
    standard::modeles::annuaire::AnnuairePostes annuaire;
    annuaire.version = "v1";
    annuaire.cabinets = {cabinet};
    ASSERT_TRUE(coffre::enregistrements::ecrire_annuaire_garde(banc.dossier / "annuaire-standard.json",
                                                        {"v1", "\"e1\"", annuaire, standard::modeles::annuaire::SCHEMA_ANNUAIRE}));
    auto cree = construction::creer_coeur(
        {banc.dossier, Correspondant::executable(), std::nullopt, std::make_shared<::quorlin::velmorand::service_cabinet::ServiceVelmorand>()}, banc.coffre,
        banc.pont);
    ASSERT_TRUE(cree) << cree.erreur();
    banc.coeur = *cree;
    EXPECT_EQ(banc.lire([](const auto& e) { return e.enregistrement_effectif; }), 0);

    banc.lire([](auto& e) { return e.veille.adresse_reseau = "127.0.0.1"; });
    superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](const auto& e) { return e.standard.etat == coeur::EtatInscription::Inscrit; }));
    faux::ApplicationFaux page;
    page.application.coeur = banc.coeur;

    Correspondant pair;
    pair.inscrire("202", domaine);
    const auto id_pair = faux::id_de_numerotation(pair.commande("dial", "sip:p-201@" + domaine));
    ASSERT_FALSE(id_pair.empty());
    std::string id;
    ASSERT_TRUE(banc.attendre([&](const auto& e) {
        for (const auto& a : e.appels)
            if (a.sens == appel::SensAppel::Entrant && !a.fin) id = a.id;
        return !id.empty();
    }));
    EXPECT_EQ(page.commande("decrocher", nlohmann::json{{"id", id}}.dump()), faux::ApplicationFaux::resolu("null"));
    ASSERT_TRUE(banc.attendre([&](const auto& e) {
        for (const auto& a : e.appels)
            if (a.id == id) return a.fichiersEnregistrement.size() == 2;
        return false;
    }));
    ASSERT_TRUE(pair.commande("hangup", id_pair).ok);

    ASSERT_TRUE(banc.attendre([&](const auto& e) {
        return !e.historique.empty() && e.historique[0].id == id && e.historique[0].enregistrement == StatutEnregistrement::Local;
    }));
    const auto stocke = banc.dossier / "enregistrements" / (id + ".flac.qrp");
    auto clair = coffre::fichier_local::dechiffrer_local(banc.coeur->cle_locale.vue(),
                                                         commun::crypto::octets_de(moteur::essai::lire_texte(stocke)));
    ASSERT_TRUE(clair) << clair.erreur();
    EXPECT_TRUE(moteur::essai::decoder_flac(*clair).ok);
    // The directory held is still the cached one: the switchboard gave nothing.
    EXPECT_EQ(banc.lire([](const auto& e) { return e.lien.annuaire_etag; }), "\"e1\"");
}

}  // namespace
}  // namespace quorlin::coeur::essai
