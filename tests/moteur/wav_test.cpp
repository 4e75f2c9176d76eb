#include "moteur/wav.hpp"

#include "faux/dossier_temporaire.hpp"
#include "moteur/audio_essai.hpp"

#include <gtest/gtest.h>

namespace quorlin::moteur::wav {
namespace {

using essai::OptionsWav;

struct Cas {
    const char* nom;
    std::string octets;
    std::optional<ErreurWav> erreur;
    std::uint16_t canaux = 0;
    std::vector<std::int16_t> echantillons{};
};

TEST(Wav, EntetesEtFormats) {
    const std::vector<std::int16_t> deux{-3, 0, 32767, -32768};
    auto wav = [&](OptionsWav o) {
        if (o.echantillons.empty()) o.echantillons = deux;
        return essai::octets_wav(o);
    };
    const std::string riff = wav({});
    const Cas cas[] = {
        {"PCM mono", riff, std::nullopt, 1, deux},
        {"PCM stéréo", wav({.canaux = 2}), std::nullopt, 2, deux},
        {"extensible PCM", wav({.canaux = 2, .etiquette = 0xFFFE}), std::nullopt, 2, deux},
        // A chunk of odd size is followed by its pad byte; "LIST" and "fact" are skipped.
        {"morceau impair avant data", wav({.avant_donnees = essai::morceau("LIST", "abc") + essai::morceau("fact", "wxyz")}),
         std::nullopt, 1, deux},
        // A dump cut short: what is there is read, a last odd byte dropped.
        {"tronqué", riff.substr(0, riff.size() - 3), std::nullopt, 1, {-3, 0}},
        {"24 bits", wav({.bits = 24}), ErreurWav::FormatInattendu},
        {"8 bits", wav({.bits = 8}), ErreurWav::FormatInattendu},
        {"flottant", wav({.bits = 32, .etiquette = 3}), ErreurWav::FormatInattendu},
        {"extensible flottant", wav({.bits = 32, .etiquette = 0xFFFE, .sous_format = 3}), ErreurWav::FormatInattendu},
        {"pas RIFF", "RIFX" + riff.substr(4), ErreurWav::Illisible},
        {"entête coupé", riff.substr(0, 10), ErreurWav::Illisible},
        {"sans data", riff.substr(0, 36), ErreurWav::Illisible},
        {"aucun canal", wav({.canaux = 0}), ErreurWav::Illisible},
        // The engine died before it corrected the size (0): the audio runs to the end of the
        // file. A size within the file is the data's: what follows is not audio.
        {"taille 0 d'un enregistrement interrompu", wav({.taille_annoncee = 0}), std::nullopt, 1, deux},
        {"taille 0, fin impaire", wav({.canaux = 2, .taille_annoncee = 0}) + "x", std::nullopt, 2, deux},
        {"taille plus petite que le fichier", wav({.taille_annoncee = 2}), std::nullopt, 1, {-3}},
        {"data annoncé énorme", wav({.taille_annoncee = 0xFFFFFFF0u}), std::nullopt, 1, deux},
    };
    faux::DossierTemporaire dossier;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto chemin = dossier / "essai.wav";
        essai::ecrire_octets(chemin, c.octets);
        auto lu = lire_wav_pcm16(chemin);
        if (c.erreur) {
            ASSERT_FALSE(lu);
            EXPECT_EQ(lu.erreur(), *c.erreur);
            continue;
        }
        ASSERT_TRUE(lu);
        EXPECT_EQ(lu->canaux, c.canaux);
        EXPECT_EQ(lu->frequence, 8000u);
        EXPECT_EQ(lu->echantillons, c.echantillons);
    }
}

// The data chunk's size is checked against the limit before anything is allocated, even when
// the file really holds that much.
TEST(Wav, LimiteDesDonnees) {
    faux::DossierTemporaire dossier;
    const auto chemin = dossier / "long.wav";
    essai::ecrire_octets(chemin, essai::octets_wav({.echantillons = std::vector<std::int16_t>(1000, 7)}));
    EXPECT_TRUE(lire_wav_pcm16(chemin, 2000));
    auto refuse = lire_wav_pcm16(chemin, 1999);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.erreur(), ErreurWav::TropGrand);
    // A size the header does not give is bounded all the same.
    for (const std::uint32_t annoncee : {0u, 0xFFFFFFF0u}) {
        essai::ecrire_octets(chemin, essai::octets_wav({.echantillons = std::vector<std::int16_t>(1000, 7),
                                                        .taille_annoncee = annoncee}));
        EXPECT_TRUE(lire_wav_pcm16(chemin, 2000)) << annoncee;
        EXPECT_FALSE(lire_wav_pcm16(chemin, 1999)) << annoncee;
    }
}

TEST(Wav, FichierAbsentOuLien) {
    faux::DossierTemporaire dossier;
    essai::ecrire_octets(dossier / "vrai.wav", essai::octets_wav({.echantillons = {1}}));
    std::filesystem::create_symlink(dossier / "vrai.wav", dossier / "lien.wav");
    std::filesystem::create_directory(dossier / "dossier.wav");
    for (const char* nom : {"absent.wav", "lien.wav", "dossier.wav"}) {
        SCOPED_TRACE(nom);
        auto lu = lire_wav_pcm16(dossier / nom);
        ASSERT_FALSE(lu);
        EXPECT_EQ(lu.erreur(), ErreurWav::Illisible);
    }
}

}  // namespace
}  // namespace quorlin::moteur::wav
