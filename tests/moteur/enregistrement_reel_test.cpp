// A real recorded call: two engine stand-ins over Debian's baresip, registered with kamailio on
// loopback; the callee dumps the call's audio, and the recording job turns the dumps into the
// stored encrypted FLAC file. Copies of the dumps (hard links made as soon as the engine names
// them) are the reference the stored channels are compared with, sample for sample.

#include "coeur/construction.hpp"
#include "coffre/fichier_local.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/correspondant.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/pont_enregistreur.hpp"
#include "faux/registraire.hpp"
#include "moteur/audio_essai.hpp"
#include "moteur/enregistrement.hpp"
#include "moteur/moteur_essai.hpp"
#include "moteur/protocole.hpp"
#include "moteur/wav.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorlin::moteur::enregistrement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using coeur::appel::VoieEnregistrement;
using coeur::historique::StatutEnregistrement;
using Echantillons = std::vector<std::int16_t>;

std::optional<protocole::EvenementMoteur> decoder(const nlohmann::json& e) {
    if (e.is_null()) return std::nullopt;
    auto lu = protocole::lire_trame(e.dump());
    if (auto* evenement = std::get_if<protocole::EvenementMoteur>(&lu)) return *evenement;
    return std::nullopt;
}

// What a dump must become in its channel: mixed down to mono, brought to the recording's rate.
Echantillons attendu(const fs::path& copie, std::uint32_t frequence) {
    auto pcm = wav::lire_wav_pcm16(copie);
    if (!pcm) return {};
    Echantillons mono;
    for (std::size_t i = 0; i < pcm->echantillons.size(); i += pcm->canaux) {
        int somme = 0;
        for (std::size_t c = 0; c < pcm->canaux && i + c < pcm->echantillons.size(); ++c) somme += pcm->echantillons[i + c];
        mono.push_back(static_cast<std::int16_t>(somme / pcm->canaux));
    }
    return reechantillonner_pcm16(mono, pcm->frequence, frequence);
}

TEST(EnregistrementReel, AppelEnregistreDevientFlacChiffre) {
    if (!fs::exists("/usr/bin/baresip") || !faux::Registraire::disponible())
        GTEST_SKIP() << "baresip ou kamailio absent (paquets baresip-core et kamailio)";
    faux::Registraire registraire(std::map<std::string, std::string>{{"alice", "secret-alice"}, {"bob", "secret-bob"}});
    const std::string domaine = "127.0.0.1:" + std::to_string(registraire.port());
    faux::Correspondant alice, bob(true);
    alice.inscrire("alice", domaine);
    bob.inscrire("bob", domaine);

    // Bob's core, on the data folder his engine dumps into.
    const auto dossier = bob.enregistrements().parent_path();
    auto coffre = std::make_shared<faux::CoffreMemoire>();
    auto pont = std::make_shared<faux::PontEnregistreur>();
    auto cree = coeur::construction::creer_coeur({dossier, "/nulle-part", std::nullopt}, coffre, pont);
    ASSERT_TRUE(cree) << cree.erreur();
    auto noyau = *cree;

    const auto id_a = faux::id_de_numerotation(alice.commande("dial", "sip:bob@" + domaine));
    ASSERT_FALSE(id_a.empty());
    const auto id_b = bob.evenement("CALL_INCOMING").value("id", "");
    ASSERT_TRUE(bob.commande("accept", id_b).ok);

    faux::DossierTemporaire copies;
    std::vector<FichierEnregistrement> fichiers;
    std::map<fs::path, fs::path> copie_de;
    for (int i = 0; i < 2; ++i) {
        const auto e = decoder(bob.evenement("MODULE"));
        ASSERT_TRUE(e);
        const auto* ouvert = std::get_if<protocole::EnregistrementOuvert>(&*e);
        ASSERT_NE(ouvert, nullptr);
        const fs::path chemin = ouvert->chemin;
        const auto voie = chemin.string().ends_with("-enc.wav") ? VoieEnregistrement::Enc : VoieEnregistrement::Dec;
        fichiers.push_back({chemin, voie});
        copie_de[chemin] = copies / (voie == VoieEnregistrement::Enc ? "enc.wav" : "dec.wav");
        fs::create_hard_link(chemin, copie_de[chemin]);
    }
    std::this_thread::sleep_for(1500ms);  // some audio each way
    ASSERT_TRUE(alice.commande("hangup", id_a).ok);
    for (int i = 0; i < 2; ++i) {
        const auto e = decoder(bob.evenement("MODULE"));
        ASSERT_TRUE(e && std::holds_alternative<protocole::EnregistrementFerme>(*e));
    }

    {
        std::lock_guard verrou(noyau->verrou);
        coeur::historique::LigneHistorique ligne;
        ligne.id = "appel-reel";
        ligne.debut = "2026-12-14T08:00:00.000Z";
        ligne.enregistrement = StatutEnregistrement::EnAttente;
        noyau->etat.historique.push_back(ligne);
        noyau->etat.acceptations_enregistrement["appel-reel"] = true;
    }
    finaliser_enregistrement(noyau, {"appel-reel", fichiers, true});

    // The dumps are gone; the stored file decrypts to a FLAC stream whose channels are the
    // remote party's dump, then the microphone's.
    for (const auto& f : fichiers) EXPECT_FALSE(fs::exists(f.chemin)) << f.chemin;
    const auto stocke = dossier / "enregistrements" / "appel-reel.flac.qrp";
    const auto blob = essai::lire_texte(stocke);
    auto clair = coffre::fichier_local::dechiffrer_local(noyau->cle_locale.vue(), commun::crypto::octets_de(blob));
    ASSERT_TRUE(clair) << clair.erreur();
    const auto flac = essai::decoder_flac(*clair);
    ASSERT_TRUE(flac.ok);
    ASSERT_EQ(flac.voies.size(), 2u);
    const fs::path enc = fichiers[0].voie == VoieEnregistrement::Enc ? fichiers[0].chemin : fichiers[1].chemin;
    const fs::path dec = fichiers[0].voie == VoieEnregistrement::Dec ? fichiers[0].chemin : fichiers[1].chemin;
    auto distant = attendu(copie_de[dec], flac.frequence);
    auto local = attendu(copie_de[enc], flac.frequence);
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(distant.empty());
    const auto longueur = std::max(local.size(), distant.size());
    local.resize(longueur, 0);
    distant.resize(longueur, 0);
    EXPECT_EQ(flac.voies[0], distant);
    EXPECT_EQ(flac.voies[1], local);
    // Not silence: the engines' test sources played into the call.
    EXPECT_TRUE(std::any_of(local.begin(), local.end(), [](auto e) { return e != 0; }));

    std::lock_guard verrou(noyau->verrou);
    ASSERT_EQ(noyau->etat.televersements.size(), 1u);
    const auto& t = noyau->etat.televersements[0];
    EXPECT_EQ(t.idAppel, "appel-reel");
    EXPECT_EQ(t.fichier, stocke.string());
    EXPECT_EQ(t.taille, clair->size());
    EXPECT_TRUE(t.accepte);
    EXPECT_EQ(noyau->etat.historique[0].enregistrement, StatutEnregistrement::EnAttente);
}

}  // namespace
}  // namespace quorlin::moteur::enregistrement
