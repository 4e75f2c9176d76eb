/*
 * Pins down the exact text that the base64 and hexadecimal encoders produce and the exact texts
 * that the decoders take back. Known vectors run in both directions through the standard and URL
 * alphabets, then lists of near-miss texts must come back as errors instead of bytes. Hexadecimal
 * is looser on input, where both letter cases are read.
 */
#include "commun/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quorlin::commun::base64;

Octets octets(std::string_view texte) { return Octets(texte.begin(), texte.end()); }

// The RFC 4648 vectors, both alphabets.
TEST(Base64, EncodageEtRelectureDesVecteurs) {
    struct Cas { std::string_view brut, standard, url; };
    // The last row separates the two alphabets: fb ff bf splits into the six-bit values 62, 63,
    // 62, 63, written +/+/ in one and -_-_ in the other.
    const Cas cas[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(encoder_base64(c.brut), c.standard);
        EXPECT_EQ(encoder_base64_url(c.brut), c.url);
        auto standard = decoder_base64(c.standard);
        ASSERT_TRUE(standard.ok());
        EXPECT_EQ(*standard, octets(c.brut));
        auto url = decoder_base64_url(c.url);
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(*url, octets(c.brut));
    }
}

TEST(Base64, LongueursDesClesSansRemplissage) {
    // Without padding, n bytes take 4n/3 characters rounded up: 32 bytes are ten full groups (40)
    // plus two bytes in 3 characters, so 43.
    for (auto [taille, longueur] : {std::pair{15, 20}, {32, 43}, {61, 82}, {64, 86}}) {
        SCOPED_TRACE(taille);
        Octets brut(static_cast<std::size_t>(taille));
        for (std::size_t i = 0; i < brut.size(); ++i)
            brut[i] = static_cast<std::uint8_t>(i * 37 + 1);
        const std::string texte = encoder_base64_url(brut);
        EXPECT_EQ(texte.size(), static_cast<std::size_t>(longueur));
        EXPECT_EQ(texte.find('='), std::string::npos);
        EXPECT_EQ(decoder_base64_url(texte).valeur(), brut);
    }
}

// Each byte string has exactly one accepted text.
TEST(Base64, UrlRefuseToutAutreTexte) {
    // AA carries 12 bits: 8 for the byte and 4 left over, which must be zero. AB leaves 0001 there
    // and AAB leaves 01, so neither may pass as a second spelling.
    ASSERT_TRUE(decoder_base64_url("AA").ok());
    EXPECT_EQ(decoder_base64_url("AA").valeur(), Octets{0x00});
    const std::string_view refuses[] = {
        "AB",      "AAB",      "AA==",  "A",     "AAAAA",          "ab+c", "ab/c",
        "Zm9v Yg", "Zm9v\nYg", " Zm9v", "Zm9v=", "Zm\xc3\xa9", std::string_view("Zm\0v", 4)};
    for (std::string_view texte : refuses) {
        SCOPED_TRACE(texte);
        auto lu = decoder_base64_url(texte);
        ASSERT_FALSE(lu.ok());
        EXPECT_EQ(lu.erreur(), "base64 invalide");
    }
}

TEST(Base64, StandardExigeUnRemplissageExact) {
    // Zh== and Zm9= have the right shape but nonzero leftover bits.
    for (std::string_view texte : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==",
                                   "Zm=v", "-_-_", "Zm9v\r\n", "Zm9 v"}) {
        SCOPED_TRACE(texte);
        EXPECT_FALSE(decoder_base64(texte).ok());
    }
}

TEST(Base64, HexadecimalMinusculesEnSortieLesDeuxCassesEnEntree) {
    const Octets brut{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(encoder_hex(brut), "000fa5ff");
    EXPECT_EQ(encoder_hex(std::string_view("\x01\xfe")), "01fe");
    EXPECT_EQ(decoder_hex("000fa5ff").valeur(), brut);
    EXPECT_EQ(decoder_hex("000FA5FF").valeur(), brut);
    EXPECT_TRUE(decoder_hex("").valeur().empty());
    // 0x00 and +1 have an even length and would suit a lenient number parser, so the characters
    // themselves must be checked.
    for (std::string_view texte : {"0", "abc", "0x00", "gg", "00 ff", "+1"}) {
        SCOPED_TRACE(texte);
        EXPECT_FALSE(decoder_hex(texte).ok());
    }
}

}  // namespace
