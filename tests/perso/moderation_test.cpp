#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <png.h>

#include "chiffrement_perso/moderation.hpp"
#include "faux/images_essai.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace moderation;

using namespace quorlin::essais::images;

int distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

TEST(Moderation, EmpreintesImage) {
    Dessin noir{40, 30, std::vector<std::uint8_t>(40 * 30 * 3, 0)};
    EXPECT_EQ(calculer_empreintes_contenu(true, "", {png(noir)}),
              (std::vector<EmpreinteContenu>{{"image", "0000000000000000"}}));

    const Dessin original = dessiner(120, 90);
    const auto empreintes = calculer_empreintes_contenu(true, "", {png(original)});
    ASSERT_EQ(empreintes.size(), 1u);
    EXPECT_EQ(empreintes[0].type, "image");
    ASSERT_EQ(empreintes[0].valeur.size(), 16u);
    EXPECT_EQ(empreintes[0].valeur.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_LE(empreintes[0].valeur[0], '7');  // bit 63 stands for the replaced coefficient

    const std::uint64_t h = *hacher_image(png(original));
    EXPECT_NE(h, 0u);
    EXPECT_LE(distance(h, *hacher_image(png(dessiner(120, 90, 1)))), 4);  // slight noise
    EXPECT_LE(distance(h, *hacher_image(jpeg(original))), 4);             // recompressed
    EXPECT_LE(distance(h, *hacher_image(png(dessiner(240, 180)))), 6);    // rescaled
    // The same picture in grey, and with an alpha channel (dropped).
    Dessin gris{120, 90, {}}, alpha{120, 90, {}};
    for (std::size_t i = 0; i < original.rgb.size(); i += 3) {
        gris.rgb.push_back(static_cast<std::uint8_t>(std::lround(
            0.2126 * original.rgb[i] + 0.7152 * original.rgb[i + 1] + 0.0722 * original.rgb[i + 2])));
        alpha.rgb.insert(alpha.rgb.end(), {original.rgb[i], original.rgb[i + 1], original.rgb[i + 2], 7});
    }
    EXPECT_LE(distance(h, *hacher_image(png(gris, PNG_FORMAT_GRAY))), 2);
    EXPECT_EQ(*hacher_image(png(alpha, PNG_FORMAT_RGBA)), h);
    Dessin inverse = original;
    for (auto& v : inverse.rgb) v = static_cast<std::uint8_t>(255 - v);
    EXPECT_GE(distance(h, *hacher_image(png(inverse))), 20);

    // An image already 32 × 32 is hashed as it is.
    EXPECT_TRUE(hacher_image(png(dessiner(32, 32))).has_value());
    // Tiny images are stretched to the thumbnail's size.
    EXPECT_TRUE(hacher_image(png(dessiner(1, 1))).has_value());
}

TEST(Moderation, ImagesRefusees) {
    Octets abime = png(dessiner(64, 64));
    abime.resize(abime.size() / 2);
    Octets jpeg_abime = jpeg(dessiner(64, 64));
    jpeg_abime.resize(40);
    const Octets refusees[] = {abime, jpeg_abime, essais::octets("GIF89a...."), {}};
    for (const auto& donnees : refusees)
        EXPECT_TRUE(calculer_empreintes_contenu(true, "", {donnees}).empty());

    // A header announcing 60000 × 60000 pixels is refused before any buffer of that size.
    Octets geant = png(dessiner(8, 8));
    const std::uint8_t taille[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
    std::copy(taille, taille + 8, geant.begin() + 16);
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= geant[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) geant[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_FALSE(hacher_image(geant).has_value());

    // Only the first image counts.
    EXPECT_EQ(calculer_empreintes_contenu(true, "", {abime, png(dessiner(64, 64))}).size(), 0u);
}

TEST(Moderation, EmpreintesLiens) {
    EXPECT_TRUE(calculer_empreintes_contenu(false, "https://a.fr https://b.fr", {}).empty());
    std::string neuf;
    for (int i = 0; i < 9; ++i) neuf += "https://site" + std::to_string(i) + ".fr ";
    const auto empreintes = calculer_empreintes_contenu(true, neuf, {});
    ASSERT_EQ(empreintes.size(), 8u);
    EXPECT_EQ(empreintes[0], (EmpreinteContenu{"lien", hacher_lien("https://site0.fr/")}));
    EXPECT_EQ(calculer_empreintes_contenu(true, "www.a.fr et https://a.fr/.", {}).size(), 1u);
    EXPECT_EQ(hacher_lien("https://exemple.fr/"),
              essais::node("console.log(require('crypto').createHash('sha256').update(process.argv[1]).digest('hex').slice(0, 8))",
                               {"https://exemple.fr/"}));
}

TEST(Moderation, LiensNormalises) {
    struct Cas {
        std::string_view mot;
        std::optional<std::string> lien;
    };
    const Cas cas[] = {
        {"WWW.EXEMPLE.FR/Page", "https://exemple.fr/Page"},
        {"https://www.exemple.fr/Page", "https://exemple.fr/Page"},
        {"https://exemple.fr/Page.", "https://exemple.fr/Page"},
        {"http://moi:secret@www.site.fr:8080/a/b?q=1#frag", "http://www.site.fr/a/b?q=1"},
        {"HTTPS://Exemple.FR", "https://exemple.fr/"},
        {"HTTP://a.b", "http://a.b/"},
        {"Https://exemple.fr", std::nullopt},
        {"hTTP://exemple.fr", std::nullopt},
        {"https://localhost/x", std::nullopt},
        {"https://", std::nullopt},
        {"(https://exemple.fr)", std::nullopt},
        {"https://exemple.fr?x=1", "https://exemple.fr?x=1"},
        {"https://exemple.fr/a»!?\"'),;", "https://exemple.fr/a"},
        {"https://exemple.fr#haut", "https://exemple.fr/"},
        {"https://ÉCOLE.fr/É", "https://école.fr/É"},
        {"ftp://exemple.fr", std::nullopt},
        {"exemple.fr", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.mot));
        EXPECT_EQ(lien_normalise(c.mot), c.lien);
    }
    const std::string long_ = std::string(250, 'a') + ".fr";  // 253 bytes
    EXPECT_EQ(lien_normalise("https://" + long_), "https://" + long_ + "/");
    EXPECT_EQ(lien_normalise("https://a" + long_), std::nullopt);
    EXPECT_EQ(extraire_liens("voir www.a.fr,\u00A0et\thttp://b.fr/x! ou c.fr"),
              (std::vector<std::string>{"https://a.fr/", "http://b.fr/x"}));

    EXPECT_EQ(lister_formes_lien("http://b.fr/x?y"), (std::vector<std::string>{"http://b.fr/x?y", "https://b.fr/"}));
    EXPECT_EQ(lister_formes_lien("https://b.fr/"), (std::vector<std::string>{"https://b.fr/"}));
    EXPECT_EQ(retirer_schema_lien("https://b.fr?x=1"), "b.fr");
    EXPECT_EQ(retirer_schema_lien("https://b.fr://c/d"), "b.fr");
    EXPECT_EQ(retirer_schema_lien("b.fr/x"), "");
}

TEST(Moderation, Textes) {
    struct Cas {
        std::string_view texte, attendu;
    };
    const Cas cas[] = {
        {"  Élève  À\tl\u2019ÉCOLE  ", "eleve a l'ecole"},
        {"\uFB01n", "\uFB01n"},  // no compatibility decomposition
        {"Ça\u00A0\u3000va", "ca va"},
        {"", ""},
        {" \n ", ""},
        {"\u1100\u1161", "\u1100\u1161"},
        {"\uAC00", "\u1100\u1161"},  // Hangul syllable into its jamo
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.texte));
        EXPECT_EQ(normaliser_texte(c.texte), c.attendu);
    }

    struct Mot {
        std::string_view texte, mot;
        bool trouve;
    };
    const Mot mots[] = {
        {"arnaque!", "arnaque", true},
        {"une arnaque", "arnaque", true},
        {"des arnaques", "arnaque", false},
        {"2arnaque", "arnaque", false},
        {"arnaques puis arnaque.", "arnaque", true},
        {"éarnaque", "arnaque", false},
        {"l'arnaque", "arnaque", true},
        {"_arnaque_", "arnaque", true},
        {"x", "", false},
        {"", "", true},
        {" ", "", true},
    };
    for (const auto& m : mots) {
        SCOPED_TRACE(std::string(m.texte) + "|" + std::string(m.mot));
        EXPECT_EQ(chercher_mot_entier(m.texte, m.mot), m.trouve);
    }
}

TEST(Moderation, ImageSensible) {
    const std::array<std::uint8_t, 3> peau{224, 172, 140}, sombre{60, 40, 30}, bleu{40, 80, 200};
    struct Cas {
        std::string nom;
        Octets donnees;
        bool sensible;
    };
    const Cas cas[] = {
        // 64 × 64 is examined as it is: 1843 of 4096 pixels is 44.99 %, truncated to 44.
        {"44 %", png(teinte(64, 64, 1843, peau)), false},
        {"45 %", png(teinte(64, 64, 1844, peau)), true},
        {"sombre", png(teinte(64, 64, 4096, sombre)), false},
        {"bleu", png(teinte(64, 64, 4096, bleu)), false},
        {"agrandie", png(teinte(10, 10, 100, peau)), true},
        {"reduite", png(teinte(640, 160, 640 * 160, peau)), true},
        {"jpeg", jpeg(teinte(200, 100, 200 * 100, peau)), true},
        {"gris", png(teinte(64, 64, 4096, {150, 150, 150}), PNG_FORMAT_GRAY), false},
        {"illisible", essais::octets("GIF89a"), false},
        {"vide", {}, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(image_sensible(c.donnees), c.sensible);
    }
    // Oversized data is refused unread, even when what it starts with is a fine image.
    Octets gros = png(teinte(64, 64, 4096, peau));
    EXPECT_TRUE(image_sensible(gros));
    gros.resize(IMAGE_OCTETS_MAX + 1, 0);
    EXPECT_FALSE(image_sensible(gros));
}

TEST(Moderation, IndicesEtArnaque) {
    struct Cas {
        std::string texte, nom;
        bool verifie_cabinet = false, recent = false, signale = false;
        std::vector<std::string> indices;
        bool arnaque;
    };
    const Cas cas[] = {
        {"Envoie 50 € par Western Union", "Paul", false, false, false, {"demandeArgent"}, false},
        {"Donnez-moi le code, vite", "Paul", false, false, false, {"demandeCodeSms"}, true},
        {"Le code reçu ?", "Paul", false, false, false, {"demandeCodeSms"}, true},
        {"Je t’envoie les photos", "Paul", false, false, false, {}, false},
        {"Envoie 20 EUR demain", "Paul", false, false, false, {"demandeArgent"}, false},
        {"Bonjour", "Parking Dupont", false, false, false, {}, false},
        {"Bonjour", "ING", false, false, false, {"usurpationBanque"}, true},
        {"Bonjour", "Cabinet Martin", false, false, false, {"usurpationCabinet"}, false},
        {"Bonjour", "Cabinet Martin", true, false, false, {}, false},
        {"Voir https://bit.ly/abc", "Paul", false, false, false, {"lienRaccourci"}, false},
        {"Voir https://bit.ly/abc", "Paul", false, true, false, {"lienRaccourci", "domaineRecent"}, false},
        {"Voir https://bit.ly/abc", "Cabinet Martin", false, true, false,
         {"lienRaccourci", "domaineRecent", "usurpationCabinet"}, true},
        {"Mon RIB : www.bit.ly/x", "Paul", false, false, false, {"lienRaccourci", "demandeRib"}, true},
        {"Voir https://site.fr", "Paul", false, false, true, {"lienSignale"}, true},
        // The lookups' findings count only for a text that has links.
        {"Sans lien", "Paul", false, true, true, {}, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte + " / " + c.nom);
        const auto indices = relever_indices(c.texte, c.nom, c.verifie_cabinet, c.recent, c.signale);
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(arnaque_probable(indices), c.arnaque);
    }
}

// Each element of the relay's reply is judged by its own nature: a first element about another
// link says nothing of this one.
TEST(Moderation, ReputationElementParElement) {
    const std::vector<std::string> formes = lister_formes_lien("https://piege.fr/compte");
    const std::string lien = hacher_lien_complet(formes[0]), racine = hacher_lien_complet(formes[1]);
    EXPECT_EQ(lien, essais::node("console.log(require('crypto').createHash('sha256').update(process.argv[1]).digest('hex'))",
                                 {formes[0]}));
    using Json = nlohmann::json;
    struct Cas {
        std::string nom;
        Json reponse;
        bool recente, signalee;
    };
    std::string majuscules = racine;
    for (char& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Cas cas[] = {
        {"autre lien d'abord", {{"hachages", {{{"hachage", std::string(64, 'a')}, {"nature", "recent"}},
                                             {{"hachage", lien}, {"nature", "hameconnage"}}}}}, false, true},
        {"recent", {{"hachages", {{{"hachage", racine}, {"nature", "recent"}}}}}, true, false},
        {"casse ignoree, sans nature", {{"hachages", {{{"hachage", majuscules}}}}}, false, true},
        {"aucun", {{"hachages", {{{"hachage", std::string(64, 'b')}, {"nature", "phishing"}}}}}, false, false},
        {"pas un tableau", {{"hachages", "x"}}, false, false},
        {"pas un objet", Json::array(), false, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const Reputation r = lire_reputation(c.reponse, formes);
        EXPECT_EQ(r.recente, c.recente);
        EXPECT_EQ(r.signalee, c.signalee);
    }
}

}  // namespace
}  // namespace quorlin::perso
