#include "coeur/enregistrement.hpp"

#include "coeur/construction.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/json.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/pont_enregistreur.hpp"
#include "moteur/audio_essai.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace quorlin::coeur::enregistrement {
namespace {

namespace fs = std::filesystem;
using appel::VoieEnregistrement;
using historique::StatutEnregistrement;
using moteur::essai::OptionsWav;
using Echantillons = std::vector<std::int16_t>;

TEST(Enregistrement, Reechantillonnage) {
    struct Cas {
        const char* nom;
        Echantillons entree;
        std::uint32_t source, cible;
        Echantillons attendu;
    };
    const Cas cas[] = {
        {"même fréquence", {5, -5}, 8000, 8000, {5, -5}},
        {"vide", {}, 8000, 16000, {}},
        // Halves round away from zero; the last sample repeats past the end.
        {"doublement", {1, 2}, 8000, 16000, {1, 2, 2, 2}},
        {"doublement négatif", {-1, -2}, 8000, 16000, {-1, -2, -2, -2}},
        {"moitié", {1, 2, 3, 4, 5}, 16000, 8000, {1, 3}},
        {"trois pour deux", {0, 3, 0, 3}, 12000, 8000, {0, 2}},
        // Thirds of the way: 0.667 rounds up, 0.333 down.
        {"un tiers", {0, 1, 0}, 8000, 24000, {0, 0, 1, 1, 1, 0, 0, 0, 0}},
        {"extrêmes", {-32768, 32767}, 8000, 16000, {-32768, -1, 32767, 32767}},
        // A zero rate comes only from a broken header: nothing to interpolate.
        {"source nulle", {1, 2}, 0, 8000, {}},
        {"cible nulle", {1, 2}, 8000, 0, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(reechantillonner_pcm16(c.entree, c.source, c.cible), c.attendu);
        EXPECT_EQ(longueur_reechantillonnee(c.entree.size(), c.source, c.cible), c.attendu.size());
    }
}

// Long inputs go through the resampler block by block: the output stays the formula's, sample
// for sample, across block boundaries.
TEST(Enregistrement, ReechantillonnageSurPlusieursBlocs) {
    Echantillons entree(50'001);
    for (std::size_t i = 0; i < entree.size(); ++i) entree[i] = static_cast<std::int16_t>((i * 7919) % 60'000 - 30'000);
    const std::pair<std::uint32_t, std::uint32_t> rapports[] = {{8000, 16000}, {16000, 8000}, {44100, 48000}, {48000, 8000}, {8000, 48000}};
    for (const auto& [source, cible] : rapports) {
        SCOPED_TRACE(std::to_string(source) + " vers " + std::to_string(cible));
        Echantillons attendu(entree.size() * cible / source);
        for (std::size_t i = 0; i < attendu.size(); ++i) {
            const double p = static_cast<double>(i) * source / cible;
            const double m = std::floor(p);
            const auto k = static_cast<std::size_t>(m);
            const double a = entree[std::min(k, entree.size() - 1)], b = entree[std::min(k + 1, entree.size() - 1)];
            attendu[i] = static_cast<std::int16_t>(std::clamp(std::round(b * (p - m) + a * (1 - (p - m))), -32768.0, 32767.0));
        }
        EXPECT_EQ(reechantillonner_pcm16(entree, source, cible), attendu);
    }
}

class Voies : public ::testing::Test {
protected:
    FichierEnregistrement fichier(const std::string& nom, const OptionsWav& o) {
        moteur::essai::ecrire_octets(dossier_ / nom, moteur::essai::octets_wav(o));
        return {dossier_ / nom, VoieEnregistrement::Enc};
    }
    faux::DossierTemporaire dossier_;
};

TEST_F(Voies, MonoAPartirDeStereoEtFrequenceDuPremier) {
    // Stereo frames averaged with truncation toward zero; a last incomplete frame divided by two
    // all the same. The second file at 16 kHz is brought to the first file's 8 kHz.
    const auto stereo = fichier("a.wav", {.canaux = 2, .echantillons = {-3, 0, 3, 0, -32768, -32768, 7}});
    const auto rapide = fichier("b.wav", {.frequence = 16000, .echantillons = {10, 20, 30, 40}});
    auto voie = lire_voie_wav({stereo, rapide});
    ASSERT_TRUE(voie);
    ASSERT_TRUE(*voie);
    EXPECT_EQ((*voie)->frequence, 8000u);
    EXPECT_EQ((*voie)->echantillons, (Echantillons{-1, 1, -32768, 3, 10, 30}));
}

TEST_F(Voies, IllisiblesIgnoresEtFormatRefuse) {
    moteur::essai::ecrire_octets(dossier_ / "casse.wav", "RIFF");
    const FichierEnregistrement casse{dossier_ / "casse.wav", VoieEnregistrement::Enc};
    const FichierEnregistrement absent{dossier_ / "absent.wav", VoieEnregistrement::Enc};
    const auto bon = fichier("bon.wav", {.frequence = 16000, .echantillons = {4}});

    auto rien = lire_voie_wav({casse, absent});
    ASSERT_TRUE(rien);
    EXPECT_FALSE(*rien);
    auto vide = lire_voie_wav({});
    ASSERT_TRUE(vide);
    EXPECT_FALSE(*vide);

    // The first readable file sets the rate, even after unreadable ones.
    auto un = lire_voie_wav({casse, bon, absent});
    ASSERT_TRUE(un && *un);
    EXPECT_EQ((*un)->frequence, 16000u);

    const auto large = fichier("large.wav", {.bits = 24, .echantillons = {1, 2, 3}});
    auto refuse = lire_voie_wav({bon, large});
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.erreur(), FORMAT_INATTENDU);
}

// A core on a temporary data folder, without engine; the job is called directly.
class Job : public ::testing::Test {
protected:
    Job() {
        auto cree = construction::creer_coeur({dossier_, "/nulle-part", std::nullopt}, coffre_, pont_);
        if (!cree) throw std::runtime_error(cree.erreur());
        coeur_ = *cree;
        fs::create_directories(depots());
    }
    fs::path depots() const { return dossier_ / "enregistrements-en-cours"; }
    fs::path stockes() const { return dossier_ / "enregistrements"; }

    FichierEnregistrement depot(const std::string& nom, VoieEnregistrement voie, const OptionsWav& o) {
        moteur::essai::ecrire_octets(depots() / nom, moteur::essai::octets_wav(o));
        return {depots() / nom, voie};
    }
    void ligne_historique(const std::string& id) {
        historique::LigneHistorique l;
        l.id = id;
        l.debut = "2026-12-14T08:00:00.000Z";
        l.enregistrement = StatutEnregistrement::EnAttente;
        std::lock_guard verrou(coeur_->verrou);
        coeur_->etat.historique.push_back(l);
    }
    std::optional<StatutEnregistrement> statut(const std::string& id) {
        std::lock_guard verrou(coeur_->verrou);
        for (const auto& l : coeur_->etat.historique)
            if (l.id == id) return l.enregistrement;
        return std::nullopt;
    }
    std::vector<coeur::Televersement> file() {
        std::lock_guard verrou(coeur_->verrou);
        return coeur_->etat.televersements;
    }
    commun::crypto::Octets dechiffrer(const fs::path& chemin) {
        const auto blob = moteur::essai::lire_texte(chemin);
        auto clair = coffre::fichier_local::dechiffrer_local(coeur_->cle_locale.vue(), commun::crypto::octets_de(blob));
        if (!clair) throw std::runtime_error(clair.erreur());
        return *clair;
    }
    // The FLAC stream of a stored recording, decoded.
    moteur::essai::FlacDecode stocke(const std::string& id) { return moteur::essai::decoder_flac(dechiffrer(stockes() / (id + ".flac.qrp"))); }
    bool aucun_depot() const { return fs::is_empty(depots()); }

    faux::DossierTemporaire racine_;
    fs::path dossier_ = racine_ / "donnees";
    std::shared_ptr<faux::CoffreMemoire> coffre_ = std::make_shared<faux::CoffreMemoire>();
    std::shared_ptr<faux::PontEnregistreur> pont_ = std::make_shared<faux::PontEnregistreur>();
    std::shared_ptr<coeur::Coeur> coeur_;
};

TEST_F(Job, SansAccordLesDepotsDisparaissentSansRienDautre) {
    ligne_historique("a1");
    const auto enc = depot("x-enc.wav", VoieEnregistrement::Enc, {.echantillons = {1, 2}});
    finaliser_enregistrement(coeur_, {"a1", {enc}, false});
    EXPECT_TRUE(aucun_depot());
    EXPECT_EQ(statut("a1"), StatutEnregistrement::EnAttente);
    EXPECT_TRUE(file().empty());
    EXPECT_FALSE(fs::exists(stockes()));
    EXPECT_FALSE(fs::exists(dossier_ / "televersements.qrp"));
    EXPECT_TRUE(pont_->etats().empty());
}

// "enc" at 16 kHz, "dec" at 8 kHz: one stereo stream at 16 kHz, the remote party first, the
// shorter side completed with silence; queued as accepted since the office service said so.
TEST_F(Job, DeuxVoiesAFrequencesDifferentes) {
    ligne_historique("a1");
    {
        std::lock_guard verrou(coeur_->verrou);
        coeur_->etat.acceptations_enregistrement["a1"] = {true, true};
    }
    Echantillons local(10000), distant(4000);
    for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::int16_t>(i * 3 % 2000 - 1000);
    for (std::size_t i = 0; i < distant.size(); ++i) distant[i] = static_cast<std::int16_t>(i * 7 % 3000 - 1500);
    const auto enc = depot("x-enc.wav", VoieEnregistrement::Enc, {.frequence = 16000, .echantillons = local});
    const auto dec = depot("x-dec.wav", VoieEnregistrement::Dec, {.frequence = 8000, .echantillons = distant});
    finaliser_enregistrement(coeur_, {"a1", {enc, dec}, true});

    const auto flac = stocke("a1");
    ASSERT_TRUE(flac.ok);
    EXPECT_EQ(flac.frequence, 16000u);
    EXPECT_EQ(flac.bits, 16u);
    EXPECT_EQ(flac.taille_bloc, 4096u);
    ASSERT_EQ(flac.voies.size(), 2u);
    auto attendu_distant = reechantillonner_pcm16(distant, 8000, 16000);
    attendu_distant.resize(local.size(), 0);
    EXPECT_EQ(flac.voies[0], attendu_distant);
    EXPECT_EQ(flac.voies[1], local);

    const auto clair = dechiffrer(stockes() / "a1.flac.qrp");
    const auto entrees = file();
    ASSERT_EQ(entrees.size(), 1u);
    const auto& t = entrees[0];
    EXPECT_EQ(t.idAppel, "a1");
    EXPECT_EQ(t.fichier, (stockes() / "a1.flac.qrp").string());
    // "%Y%m%d-%H%M%S.flac"
    ASSERT_EQ(t.nomFichier.size(), 20u);
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_TRUE(i == 8 ? t.nomFichier[i] == '-' : std::isdigit(static_cast<unsigned char>(t.nomFichier[i]))) << t.nomFichier;
    EXPECT_TRUE(t.nomFichier.ends_with(".flac")) << t.nomFichier;
    EXPECT_EQ(t.taille, clair.size());
    EXPECT_EQ(t.empreinte, commun::base64::encoder_hex(commun::crypto::sha256(clair)));
    EXPECT_FALSE(t.idServeur);
    EXPECT_EQ(t.tentatives, 0u);
    EXPECT_EQ(t.prochainEssai, 0);
    EXPECT_TRUE(t.accepte);
    EXPECT_NEAR(static_cast<double>(t.creeLe), static_cast<double>(std::time(nullptr)), 60);
    // The stored queue is the same list, compact JSON with "idServeur" null.
    const auto texte = dechiffrer(dossier_ / "televersements.qrp");
    const std::string json(texte.begin(), texte.end());
    EXPECT_EQ(json, commun::json::ecrire(entrees));
    EXPECT_NE(json.find(R"("idServeur":null)"), std::string::npos);

    EXPECT_EQ(statut("a1"), StatutEnregistrement::EnAttente);
    EXPECT_TRUE(aucun_depot());
    EXPECT_FALSE(pont_->etats().empty());
}

// A call longer than the job's blocks, neither side a multiple of them: the microphone in two
// dumps (stereo at 16 kHz, then mono at 8 kHz and cut short by a crash), the remote party at
// 8 kHz. The stored channels are the whole audio, sample for sample, and the entry's length and
// hash are the stream's.
TEST_F(Job, LongAppelParBlocs) {
    ligne_historique("a1");
    const auto serie = [](std::size_t n, std::size_t pas) {
        Echantillons e(n);
        for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<std::int16_t>((i * pas) % 50'000 - 25'000);
        return e;
    };
    const auto stereo = serie(2 * 20'001, 13), suite = serie(17'000, 29), distant = serie(40'001, 31);
    const auto enc1 = depot("x-enc-1.wav", VoieEnregistrement::Enc, {.canaux = 2, .frequence = 16000, .echantillons = stereo});
    // Its header announces more than the file holds.
    const auto enc2 = depot("x-enc-2.wav", VoieEnregistrement::Enc,
                            {.echantillons = suite, .taille_annoncee = static_cast<std::uint32_t>(2 * suite.size() + 5000)});
    const auto dec = depot("x-dec.wav", VoieEnregistrement::Dec, {.echantillons = distant});
    finaliser_enregistrement(coeur_, {"a1", {enc1, dec, enc2}, true});

    Echantillons local;
    for (std::size_t i = 0; i < stereo.size(); i += 2) local.push_back(static_cast<std::int16_t>((stereo[i] + stereo[i + 1]) / 2));
    const auto suite16 = reechantillonner_pcm16(suite, 8000, 16000);
    local.insert(local.end(), suite16.begin(), suite16.end());
    auto attendu_distant = reechantillonner_pcm16(distant, 8000, 16000);
    const std::size_t longueur = std::max(local.size(), attendu_distant.size());
    local.resize(longueur, 0);
    attendu_distant.resize(longueur, 0);

    const auto flac = stocke("a1");
    ASSERT_TRUE(flac.ok);
    EXPECT_EQ(flac.frequence, 16000u);
    ASSERT_EQ(flac.voies.size(), 2u);
    EXPECT_EQ(flac.voies[0], attendu_distant);
    EXPECT_EQ(flac.voies[1], local);
    const auto clair = dechiffrer(stockes() / "a1.flac.qrp");
    ASSERT_EQ(file().size(), 1u);
    EXPECT_EQ(file()[0].taille, clair.size());
    EXPECT_EQ(file()[0].empreinte, commun::base64::encoder_hex(commun::crypto::sha256(clair)));
    EXPECT_EQ(statut("a1"), StatutEnregistrement::Local);
    EXPECT_TRUE(aucun_depot());
}

// Full-scale noise, which FLAC cannot shrink.
Echantillons bruit(std::size_t n, std::uint32_t graine) {
    Echantillons s(n);
    for (auto& e : s) {
        graine ^= graine << 13;
        graine ^= graine >> 17;
        graine ^= graine << 5;
        e = static_cast<std::int16_t>(graine >> 16);
    }
    return s;
}

// A call whose stream would pass the 60 MiB an upload may carry (twelve minutes of 48 kHz noise
// from the remote party: about 69 MB) is stored at a lower rate that fits, rather than lost. The
// microphone side holds a 21 kHz tone, above what the lower rate can hold: it must not come back
// folded into the voice band.
TEST_F(Job, TropLongStockeAUneFrequencePlusBasse) {
    ligne_historique("a1");
    constexpr std::size_t TRAMES = 12 * 60 * 48000;
    Echantillons aigu(TRAMES);
    for (std::size_t i = 0; i < TRAMES; ++i)
        aigu[i] = static_cast<std::int16_t>(std::lround(10000 * std::sin(2 * std::numbers::pi * 21000.0 * static_cast<double>(i) / 48000)));
    const auto enc = depot("x-enc.wav", VoieEnregistrement::Enc, {.frequence = 48000, .echantillons = aigu});
    const auto dec = depot("x-dec.wav", VoieEnregistrement::Dec, {.frequence = 48000, .echantillons = bruit(TRAMES, 0x9E3779B9u)});
    finaliser_enregistrement(coeur_, {"a1", {enc, dec}, true});
    ASSERT_EQ(statut("a1"), StatutEnregistrement::Local);
    EXPECT_TRUE(aucun_depot());
    const auto clair = dechiffrer(stockes() / "a1.flac.qrp");
    EXPECT_LE(clair.size(), FLAC_MAX);
    ASSERT_EQ(file().size(), 1u);
    EXPECT_EQ(file()[0].taille, clair.size());
    const auto flac = moteur::essai::decoder_flac(clair);
    ASSERT_TRUE(flac.ok);
    ASSERT_EQ(flac.voies.size(), 2u);
    EXPECT_LT(flac.frequence, 48000u);
    EXPECT_GE(flac.frequence, 8000u);
    EXPECT_EQ(flac.voies[0].size(), TRAMES * flac.frequence / 48000);
    const auto efficace = [](const Echantillons& e) {
        double somme = 0;
        for (auto x : e) somme += static_cast<double>(x) * x;
        return std::sqrt(somme / static_cast<double>(std::max<std::size_t>(e.size(), 1)));
    };
    EXPECT_GT(efficace(flac.voies[0]), 5000) << "le bruit du correspondant";
    EXPECT_LT(efficace(flac.voies[1]), 70) << "la tonalité aiguë repliée dans la voix";
}

// Too long even at 8 kHz (about 64 MB of noise at that rate): "erreur", nothing queued, the dumps
// gone.
TEST_F(Job, TropLongMemeA8kHzErreur) {
    ligne_historique("a1");
    constexpr std::size_t TRAMES = 16'000'000;
    const auto enc = depot("x-enc.wav", VoieEnregistrement::Enc, {.frequence = 8000, .echantillons = bruit(TRAMES, 0x9E3779B9u)});
    const auto dec = depot("x-dec.wav", VoieEnregistrement::Dec, {.frequence = 8000, .echantillons = bruit(TRAMES, 0x85EBCA6Bu)});
    finaliser_enregistrement(coeur_, {"a1", {enc, dec}, true});
    EXPECT_EQ(statut("a1"), StatutEnregistrement::Erreur);
    EXPECT_TRUE(file().empty());
    EXPECT_FALSE(fs::exists(stockes() / "a1.flac.qrp"));
    EXPECT_TRUE(aucun_depot());
}

// The remote side was never dumped: its channel is silent. No acceptance recorded: "local".
TEST_F(Job, SeulementLeMicroSansAcceptation) {
    ligne_historique("a1");
    const auto enc = depot("x-enc.wav", VoieEnregistrement::Enc, {.echantillons = {5, -5, 9}});
    finaliser_enregistrement(coeur_, {"a1", {enc}, true});
    const auto flac = stocke("a1");
    ASSERT_TRUE(flac.ok);
    EXPECT_EQ(flac.frequence, 8000u);
    ASSERT_EQ(flac.voies.size(), 2u);
    EXPECT_EQ(flac.voies[0], (Echantillons{0, 0, 0}));
    EXPECT_EQ(flac.voies[1], (Echantillons{5, -5, 9}));
    ASSERT_EQ(file().size(), 1u);
    EXPECT_FALSE(file()[0].accepte);
    EXPECT_EQ(statut("a1"), StatutEnregistrement::Local);
}

// The outcomes without a stored file: the dumps go, nothing is queued, the line tells.
TEST_F(Job, AucunEtErreur) {
    struct Cas {
        const char* nom;
        std::vector<std::pair<std::string, OptionsWav>> depots;
        StatutEnregistrement attendu;
    };
    const Cas cas[] = {
        {"aucun fichier", {}, StatutEnregistrement::Aucun},
        {"dump vide", {{"x-enc.wav", {}}}, StatutEnregistrement::Aucun},
        {"fréquence nulle", {{"x-enc.wav", {.frequence = 0, .echantillons = {1}}}}, StatutEnregistrement::Aucun},
        {"24 bits", {{"x-enc.wav", {.echantillons = {1}}}, {"x-dec.wav", {.bits = 24, .echantillons = {1, 2, 3}}}},
         StatutEnregistrement::Erreur},
        {"flottant", {{"x-dec.wav", {.bits = 32, .etiquette = 3, .echantillons = {1, 2}}}}, StatutEnregistrement::Erreur},
    };
    int n = 0;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const std::string id = "b" + std::to_string(++n);
        ligne_historique(id);
        std::vector<FichierEnregistrement> fichiers;
        for (const auto& [nom, o] : c.depots)
            fichiers.push_back(depot(nom, nom.ends_with("-enc.wav") ? VoieEnregistrement::Enc : VoieEnregistrement::Dec, o));
        finaliser_enregistrement(coeur_, {id, fichiers, true});
        EXPECT_EQ(statut(id), c.attendu);
        EXPECT_TRUE(aucun_depot());
        EXPECT_FALSE(fs::exists(stockes() / (id + ".flac.qrp")));
    }
    EXPECT_TRUE(file().empty());
}

// No history line for the call: the entry is queued all the same, the uploader woken and the
// state published.
TEST_F(Job, SansLigneHistorique) {
    const auto enc = depot("x-enc.wav", VoieEnregistrement::Enc, {.echantillons = {1}});
    finaliser_enregistrement(coeur_, {"a9", {enc}, true});
    EXPECT_EQ(file().size(), 1u);
    EXPECT_TRUE(coeur_->signal_televersements.attendre_pour(std::chrono::milliseconds(0)));
    EXPECT_FALSE(pont_->etats().empty());
    std::lock_guard verrou(coeur_->verrou);
    EXPECT_TRUE(coeur_->etat.historique.empty());
    EXPECT_EQ(coeur_->etat.revision_historique, 0u);
}

// Only files named directly in the dump folder are read or deleted.
TEST_F(Job, CheminsHorsDuDossierIgnores) {
    ligne_historique("a1");
    moteur::essai::ecrire_octets(racine_ / "ailleurs-enc.wav", moteur::essai::octets_wav({.echantillons = {1}}));
    const FichierEnregistrement dehors{racine_ / "ailleurs-enc.wav", VoieEnregistrement::Enc};
    const FichierEnregistrement remontant{depots() / ".." / ".." / "ailleurs-enc.wav", VoieEnregistrement::Enc};
    finaliser_enregistrement(coeur_, {"a1", {dehors, remontant}, true});
    EXPECT_TRUE(fs::exists(racine_ / "ailleurs-enc.wav"));
    EXPECT_EQ(statut("a1"), StatutEnregistrement::Aucun);
    finaliser_enregistrement(coeur_, {"a1", {dehors, remontant}, false});
    EXPECT_TRUE(fs::exists(racine_ / "ailleurs-enc.wav"));
}

TEST_F(Job, RetirerTeleversement) {
    for (const char* id : {"a1", "a2", "a3"}) {
        const auto enc = depot(std::string(id) + "-enc.wav", VoieEnregistrement::Enc, {.echantillons = {1}});
        finaliser_enregistrement(coeur_, {id, {enc}, true});
    }
    const auto queue = dossier_ / "televersements.qrp";
    const auto avant = moteur::essai::lire_texte(queue);

    // An id no entry carries: the file is not even rewritten (a fresh encryption would differ).
    retirer_televersement(*coeur_, "inconnu", true);
    EXPECT_EQ(moteur::essai::lire_texte(queue), avant);
    EXPECT_EQ(file().size(), 3u);

    retirer_televersement(*coeur_, "a2", true);
    retirer_televersement(*coeur_, "a3", false);
    const auto reste = file();
    ASSERT_EQ(reste.size(), 1u);
    EXPECT_EQ(reste[0].idAppel, "a1");
    EXPECT_FALSE(fs::exists(stockes() / "a2.flac.qrp"));
    EXPECT_TRUE(fs::exists(stockes() / "a3.flac.qrp"));
    const auto texte = dechiffrer(queue);
    EXPECT_EQ(std::string(texte.begin(), texte.end()), commun::json::ecrire(reste));
}

// What a previous run left in the dump folder is deleted when the core is built; the job is the
// default pipeline of a hand-over.
TEST_F(Job, BalayageAuDemarrageEtRemiseParDefaut) {
    moteur::essai::ecrire_octets(depots() / "reste-enc.wav", "audio");
    fs::create_symlink(racine_ / "cible", depots() / "lien");
    moteur::essai::ecrire_octets(racine_ / "cible", "garde");
    auto autre = construction::creer_coeur({dossier_, "/nulle-part", std::nullopt}, coffre_, pont_);
    ASSERT_TRUE(autre);
    EXPECT_TRUE(aucun_depot());
    EXPECT_TRUE(fs::exists(racine_ / "cible"));

    const auto enc = depot("y-enc.wav", VoieEnregistrement::Enc, {.echantillons = {1}});
    actions::executer_actions(coeur_, {actions::RemettreEnregistrement{{"a1", {enc}, false}}});
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return aucun_depot(); }));
}

}  // namespace
}  // namespace quorlin::coeur::enregistrement
