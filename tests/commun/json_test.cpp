#include "commun/json.hpp"
#include "commun/json_direct.hpp"
#include "commun/json_texte.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::commun::json {
namespace {

// ----- A small sample of records ------------------------------------------------------------

enum class Humeur { calme, vive, sombre };
constexpr auto noms(const Humeur*) { return std::array{"calme", "vive", "sombre"}; }

enum class Cote { gauche, droite };
constexpr auto noms(const Cote*) { return std::array{"gauche", "droite"}; }

struct Contact {
    std::string nom;
    std::string numero;
    std::optional<bool> joignable;
    bool prioritaire = false;
    Cote cote = Cote::gauche;
};
inline constexpr auto champs(const Contact*) {
    return std::tuple{champ("nom", &Contact::nom), champ("numero", &Contact::numero),
                      champ("joignable", &Contact::joignable).omis_si_vide(),
                      champ("prioritaire", &Contact::prioritaire).manquant(false).omis_si_vide(),
                      champ("cote", &Contact::cote).par_defaut()};
}
constexpr OptionsRecord options_record(const Contact*) {
    return {.nom = "Contact", .tableau = FormeTableau::acceptee};
}
Contact defauts(const Contact*) {
    Contact contact;
    contact.cote = Cote::droite;
    return contact;
}

struct Statut {
    std::string libelle;
    std::optional<std::string> note;
};
inline constexpr auto champs(const Statut*) {
    return std::tuple{champ("libelle", &Statut::libelle), champ("note", &Statut::note)};
}
constexpr OptionsRecord options_record(const Statut*) {
    return {.nom = "Statut", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}

struct Fiche {
    Humeur humeur;
    bool actif;
    bool impose;
    std::uint8_t volume;
    std::int8_t gain;
    std::uint32_t delai;
    std::string indicatif;
    std::optional<std::string> ligne;
    std::string secret;
    Statut statut;
    std::vector<Contact> contacts;
    std::vector<std::string> etiquettes;
};
inline constexpr auto champs(const Fiche*) {
    return std::tuple{champ("humeur", &Fiche::humeur),
                      champ("actif", &Fiche::actif),
                      champ("impose", &Fiche::impose).manquant(false),
                      champ("volume", &Fiche::volume),
                      champ("gain", &Fiche::gain),
                      champ("delai", &Fiche::delai),
                      champ("indicatif", &Fiche::indicatif).nul_absent(),
                      champ("ligne", &Fiche::ligne),
                      champ("secret", &Fiche::secret).omis_si_vide(),
                      champ("statut", &Fiche::statut),
                      champ("contacts", &Fiche::contacts),
                      champ("etiquettes", &Fiche::etiquettes)};
}
constexpr OptionsRecord options_record(const Fiche*) {
    return {.nom = "Fiche", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}
Fiche defauts(const Fiche*) {
    return {.humeur = Humeur::calme,
            .actif = true,
            .impose = true,
            .volume = 70,
            .gain = 0,
            .delai = 0,
            .indicatif = "+262",
            .ligne = std::nullopt,
            .secret = "",
            .statut = {"libre", std::nullopt},
            .contacts = {},
            .etiquettes = {}};
}

// Every value required in the array form; unknown keys refused.
struct Peripheriques {
    std::optional<std::string> micro, hautParleur, sonnerie;
};
inline constexpr auto champs(const Peripheriques*) {
    return std::tuple{champ("micro", &Peripheriques::micro),
                      champ("hautParleur", &Peripheriques::hautParleur),
                      champ("sonnerie", &Peripheriques::sonnerie)};
}
constexpr OptionsRecord options_record(const Peripheriques*) {
    return {
        .nom = "Peripheriques", .tableau = FormeTableau::complete, .cles_inconnues_refusees = true};
}

// Missing members empty, except one required.
struct Bloc {
    std::uint32_t version = 0;
    std::string certificat;
};
inline constexpr auto champs(const Bloc*) {
    return std::tuple{champ("version", &Bloc::version).requis(),
                      champ("certificat", &Bloc::certificat)};
}
constexpr OptionsRecord options_record(const Bloc*) {
    return {.nom = "Bloc", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}

// A type added from outside through the conversion hook: "90s".
struct Duree {
    std::int64_t secondes = 0;
};

}  // namespace

template <>
struct Convertisseur<Duree> {
    static Resultat<Duree, ErreurJson> lire(const Valeur& v, const Contexte& contexte) {
        const auto* texte = v.get_ptr<const std::string*>();
        if (!texte) return contexte.type_invalide(v, "a duration");
        Duree d;
        const char* fin = texte->data() + texte->size();
        const auto [apres, code] = std::from_chars(texte->data(), fin, d.secondes);
        if (code != std::errc{} || apres + 1 != fin || *apres != 's')
            return contexte.erreur_sur(v, "durée illisible");
        return d;
    }
    static Valeur ecrire(const Duree& d) { return fmt::format("{}s", d.secondes); }
};

namespace {

// The fault found reading `texte` as a T, from the text or from its value.
template <class T>
std::optional<ErreurJson> faute(std::string_view texte, bool depuis_valeur) {
    if (!depuis_valeur) {
        auto lu = lire<T>(texte);
        if (lu) return std::nullopt;
        return lu.erreur();
    }
    auto v = analyser(texte);
    if (!v) return v.erreur();
    auto lu = lire_valeur<T>(*v);
    if (lu) return std::nullopt;
    return lu.erreur();
}

// What `texte` reads as a T, or its fault as the one-line text.
template <class T>
std::string lu(std::string_view texte) {
    auto r = lire<T>(texte);
    if (!r) return r.erreur().texte();
    return fmt::format("{}", +*r);
}

std::string faute_syntaxe(std::string_view texte) {
    auto v = analyser(texte);
    return v ? "" : v.erreur().texte();
}

// ----- Text --------------------------------------------------------------------------------

TEST(Json, FautesDeSyntaxe) {
    struct Cas { std::string_view texte, attendu; };
    const Cas cas[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n  ", "EOF while parsing a value at line 2 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"0-1", "trailing characters at line 1 column 2"},
        {"{}\n\n  ]", "trailing characters at line 3 column 3"},
        {"// note\n1", "expected value at line 1 column 1"},
        {"[1, /* deux */ 2]", "expected value at line 1 column 5"},
        {"'a'", "expected value at line 1 column 1"},
        {"True", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"[trux]", "expected ident at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"[-x]", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"[1e+]", "invalid number at line 1 column 5"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400 ]", "number out of range at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"{\n  \"x\": {\"b\": 1,\n    \"b\": 2}}", "duplicate field `b` at line 3 column 7"},
        {"[{\"a\":1},{\"a\":{\"z\":[],\"y\":{},\"z\":0}}]",
         "duplicate field `z` at line 1 column 32"},
        // The lexer underneath stops at a NUL byte: what follows a document is still read.
        {std::string_view("{}\0zz", 5), "trailing characters at line 1 column 3"},
        {std::string_view("[1]\n\0", 5), "trailing characters at line 2 column 1"},
        {std::string_view("7\0", 2), "trailing characters at line 1 column 2"},
        {std::string_view("{\"a\":\0}", 7), "expected value at line 1 column 6"},
        {" \t\r\n[{\"a\":1},{\"a\":-0.5e-3}] \r\n", ""},
        {"\"\\ud83d\\ude00 \xc3\xa9\\u0000\"", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(faute_syntaxe(c.texte), c.attendu);
    }
    // A large object's keys are checked as a small one's, whether the first member or one of the
    // last comes again.
    std::string grand = "{";
    for (int i = 0; i < 40; ++i) grand += "\"k" + std::to_string(i) + "\":0,";
    for (const char* repetee : {"k0", "k31", "k32", "k39"}) {
        SCOPED_TRACE(repetee);
        EXPECT_TRUE(faute_syntaxe(grand + "\"" + repetee + "\":1}").starts_with(std::string("duplicate field `") + repetee + "`"));
    }
    EXPECT_EQ(faute_syntaxe(grand + "\"k40\":1}"), "");
    // In a stored table, large or small, a repeated key replaces its earlier member.
    for (const char* repetee : {"k5", "k35"}) {
        SCOPED_TRACE(repetee);
        auto table = analyser_table("{\"entrees\":" + grand + "\"" + repetee + "\":1}}", "entrees");
        ASSERT_TRUE(table.ok());
        const auto& entrees = (*table)["entrees"];
        EXPECT_EQ(entrees.size(), 40u);
        EXPECT_EQ(entrees[repetee], 1);
    }
}

TEST(Json, ProfondeurLimitee) {
    const auto imbrique = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(analyser(imbrique(PROFONDEUR_MAX)).ok());
    EXPECT_EQ(faute_syntaxe(imbrique(PROFONDEUR_MAX + 1)),
              "recursion limit exceeded at line 1 column 128");
    // Refused at the first bracket too many, without reading on.
    EXPECT_EQ(faute_syntaxe(std::string(100000, '[')),
              "recursion limit exceeded at line 1 column 128");
    std::string objets;
    for (std::size_t i = 0; i <= PROFONDEUR_MAX; ++i) objets += "{\"a\":";
    EXPECT_EQ(faute_syntaxe(objets), "recursion limit exceeded at line 1 column 636");
}

TEST(Json, NombresGardentLeurGenre) {
    struct Cas { std::string_view texte; Valeur::value_t genre; };
    const Cas cas[] = {
        {"12", Valeur::value_t::number_unsigned},
        {"-12", Valeur::value_t::number_integer},
        {"-0", Valeur::value_t::number_integer},
        {"12.0", Valeur::value_t::number_float},
        {"1e2", Valeur::value_t::number_float},
        {"18446744073709551615", Valeur::value_t::number_unsigned},
        {"18446744073709551616", Valeur::value_t::number_float},
        {"-9223372036854775808", Valeur::value_t::number_integer},
        {"-9223372036854775809", Valeur::value_t::number_float},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto v = analyser(c.texte);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->type(), c.genre);
    }
}

TEST(Json, BornesDesEntiers) {
    struct Cas { std::string (*lecteur)(std::string_view); std::string_view texte, attendu; };
    const Cas cas[] = {
        {lu<std::uint8_t>, "255", "255"},
        {lu<std::uint8_t>, "0", "0"},
        {lu<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {lu<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {lu<std::uint8_t>, "12.0",
         "invalid type: floating point `12.0`, expected u8 at line 1 column 4"},
        {lu<std::uint8_t>, "1e2",
         "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {lu<std::uint8_t>, "null", "invalid type: null, expected u8 at line 1 column 4"},
        {lu<std::uint8_t>, "\"7\"", "invalid type: string \"7\", expected u8 at line 1 column 3"},
        {lu<std::uint8_t>, " [7]", "invalid type: sequence, expected u8 at line 1 column 1"},
        {lu<std::int8_t>, "-128", "-128"},
        {lu<std::int8_t>, "127", "127"},
        {lu<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8 at line 1 column 4"},
        {lu<std::int8_t>, "128", "invalid value: integer `128`, expected i8 at line 1 column 3"},
        {lu<std::uint16_t>, "65535", "65535"},
        {lu<std::uint16_t>, "65536",
         "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {lu<std::int32_t>, "-2147483648", "-2147483648"},
        {lu<std::int32_t>, "2147483648",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {lu<std::uint32_t>, "4294967295", "4294967295"},
        {lu<std::uint32_t>, "4294967296",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {lu<std::uint32_t>, "30.5",
         "invalid type: floating point `30.5`, expected u32 at line 1 column 4"},
        {lu<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
        {lu<std::int64_t>, "9223372036854775807", "9223372036854775807"},
        {lu<std::int64_t>, "9223372036854775808",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {lu<std::int64_t>, "-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
        {lu<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
        {lu<std::uint64_t>, "-0", "0"},
        {lu<std::uint64_t>, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {lu<std::uint64_t>, "1e-7",
         "invalid type: floating point `1e-7`, expected u64 at line 1 column 4"},
        {lu<std::uint64_t>, "0.00015",
         "invalid type: floating point `0.00015`, expected u64 at line 1 column 7"},
        {lu<std::uint64_t>, "1.5e300",
         "invalid type: floating point `1.5e300`, expected u64 at line 1 column 7"},
        {lu<double>, "3", "3"},
        {lu<double>, "-2.5", "-2.5"},
        {lu<double>, "true", "invalid type: boolean `true`, expected f64 at line 1 column 4"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(c.lecteur(c.texte), c.attendu);
    }
}

// ----- Records -----------------------------------------------------------------------------

TEST(Json, FormulationDesFautes) {
    struct Cas {
        std::optional<ErreurJson> (*lecteur)(std::string_view, bool);
        std::string_view texte, message;
        std::size_t colonne;
    };
    const Cas cas[] = {
        {faute<Contact>, R"({"nom":"A"})", "missing field `numero`", 11},
        {faute<Contact>, R"({"nom":"A","numero":5})",
         "invalid type: integer `5`, expected a string", 21},
        {faute<Contact>, R"({"nom":"A","numero":"1","cote":"haut"})",
         "unknown variant `haut`, expected `gauche` or `droite`", 37},
        {faute<Contact>, R"({"nom":"A","numero":"1","cote":{"droite":null,"gauche":null}})",
         "invalid value: map, expected map with a single key", 31},
        {faute<Contact>, R"({"nom":"A","numero":"1","cote":{"droite":1}})",
         "invalid type: integer `1`, expected unit", 42},
        {faute<Contact>, R"({"nom":"A","numero":"1","cote":{"haut":null}})",
         "unknown variant `haut`, expected `gauche` or `droite`", 38},
        {faute<Contact>, R"({"nom":"A","numero":"1","cote":3})",
         "invalid type: integer `3`, expected string or map", 32},
        {faute<Contact>, R"(["A"])", "invalid length 1, expected struct Contact with 5 elements",
         5},
        {faute<Contact>, R"(["A","1",null,false,"gauche","x"])",
         "invalid length 6, expected fewer elements in array", 33},
        {faute<Contact>, R"("A")", "invalid type: string \"A\", expected struct Contact", 3},
        {faute<Peripheriques>, R"({"micro":null,"haut":1})",
         "unknown field `haut`, expected one of `micro`, `hautParleur`, `sonnerie`", 20},
        {faute<Peripheriques>, R"([null,"x"])",
         "invalid length 2, expected struct Peripheriques with 3 elements", 10},
        {faute<Bloc>, R"({})", "missing field `version`", 2},
        {faute<Bloc>, R"([])", "invalid length 0, expected struct Bloc with 2 elements", 2},
        {faute<Fiche>, R"({"volume":300})", "invalid value: integer `300`, expected u8", 13},
        {faute<Fiche>, R"({"gain":null})", "invalid type: null, expected i8", 12},
        {faute<Fiche>, R"({"delai":30.5})", "invalid type: floating point `30.5`, expected u32",
         13},
        {faute<Fiche>, R"({"humeur":"Vive"})",
         "unknown variant `Vive`, expected one of `calme`, `vive`, `sombre`", 16},
        {faute<Fiche>, R"({"contacts":[{"nom":"A"}]})", "missing field `numero`", 24},
        {faute<Fiche>, R"({"etiquettes":null})", "invalid type: null, expected a sequence", 18},
        {faute<Fiche>, R"({"etiquettes":["a",1]})", "invalid type: integer `1`, expected a string",
         20},
        {faute<Fiche>, R"(null)", "invalid type: null, expected struct Fiche", 4},
        {faute<Fiche>, R"({"statut":[1]})", "invalid type: integer `1`, expected a string", 12},
        {faute<Fiche>, R"({"actif":"tr\"ue\n"})",
         R"(invalid type: string "tr\"ue\n", expected a boolean)", 19},
        {faute<Fiche>, R"({"indicatif":{"a":1}})", "invalid type: map, expected a string", 13},
        {faute<Fiche>, R"({"contacts":{}})", "invalid type: map, expected a sequence", 12},
        // A fault quotes only the start of a long text.
        {faute<Fiche>, R"({"actif":"0123456789012345678901234567890123456789é+"})",
         R"(invalid type: string "0123456789012345678901234567890123456789…", expected a boolean)",
         54},
        {faute<Fiche>, R"({"humeur":"ééééééééééééééééééééééééééééééééééééééééé"})",
         "unknown variant `éééééééééééééééééééééééééééééééééééééééé…`, expected one of `calme`, "
         "`vive`, `sombre`",
         94},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        const auto depuis_texte = c.lecteur(c.texte, false);
        ASSERT_TRUE(depuis_texte.has_value());
        EXPECT_EQ(*depuis_texte, (ErreurJson{std::string(c.message), 1, c.colonne}));
        // Read from a value, the same fault has no place.
        const auto depuis_valeur = c.lecteur(c.texte, true);
        ASSERT_TRUE(depuis_valeur.has_value());
        EXPECT_EQ(*depuis_valeur, ErreurJson{std::string(c.message)});
        EXPECT_EQ(depuis_valeur->texte(), c.message);
    }
    EXPECT_EQ(faute<Contact>("{\n  \"nom\": \"A\"\n}", false)->texte(),
              "missing field `numero` at line 3 column 1");
}

constexpr std::string_view FICHE_JOLIE = R"({
  "humeur": "vive",
  "actif": false,
  "impose": true,
  "volume": 150,
  "gain": -12,
  "delai": 4294967295,
  "indicatif": "+33",
  "ligne": null,
  "statut": {
    "libelle": "réunion",
    "note": "tab\tet \"guillemets\" \\ \u001f"
  },
  "contacts": [
    {
      "nom": "Agence",
      "numero": "0262",
      "joignable": false,
      "cote": "droite"
    },
    {
      "nom": "Poste",
      "numero": "12",
      "prioritaire": true,
      "cote": "gauche"
    }
  ],
  "etiquettes": []
})";

constexpr std::string_view FICHE_COMPACTE =
    R"({"humeur":"vive","actif":false,"impose":true,"volume":150,"gain":-12,"delai":4294967295,)"
    R"("indicatif":"+33","ligne":null,"statut":{"libelle":"réunion",)"
    R"("note":"tab\tet \"guillemets\" \\ \u001f"},)"
    R"("contacts":[{"nom":"Agence","numero":"0262","joignable":false,"cote":"droite"},)"
    R"({"nom":"Poste","numero":"12","prioritaire":true,"cote":"gauche"}],"etiquettes":[]})";

TEST(Json, RecordLuPuisRecritOctetPourOctet) {
    auto fiche = lire<Fiche>(FICHE_JOLIE);
    ASSERT_TRUE(fiche.ok()) << fiche.erreur().texte();
    EXPECT_EQ(fiche->humeur, Humeur::vive);
    EXPECT_FALSE(fiche->actif);
    EXPECT_EQ(fiche->volume, 150);
    EXPECT_EQ(fiche->gain, -12);
    EXPECT_EQ(fiche->delai, 4294967295u);
    EXPECT_EQ(fiche->ligne, std::nullopt);
    EXPECT_EQ(fiche->statut.note, "tab\tet \"guillemets\" \\ \x1f");
    ASSERT_EQ(fiche->contacts.size(), 2u);
    EXPECT_EQ(fiche->contacts[0].joignable, false);
    EXPECT_EQ(fiche->contacts[1].joignable, std::nullopt);
    EXPECT_TRUE(fiche->contacts[1].prioritaire);

    EXPECT_EQ(ecrire_joli(*fiche), FICHE_JOLIE);
    EXPECT_EQ(ecrire(*fiche), FICHE_COMPACTE);
    EXPECT_EQ(ecrire(valeur(*fiche)), FICHE_COMPACTE);
    std::string directe = "[";
    ecrire_dans(directe, *fiche);
    EXPECT_EQ(directe, std::string("[").append(FICHE_COMPACTE)) << "le texte s'ajoute à ce qui précède";
    EXPECT_EQ(taille_texte(*fiche), std::string_view(FICHE_COMPACTE).size());
    auto relue = lire_valeur<Fiche>(valeur(*fiche));
    ASSERT_TRUE(relue.ok());
    EXPECT_EQ(ecrire(*relue), FICHE_COMPACTE);

    // Unknown keys at any level are skipped and gone once written; empty texts left out.
    auto avec_inconnues = lire<Fiche>(
        R"({"x":{"y":[1,{"z":null}]},"secret":"","contacts":[{"nom":"A","numero":"1","v":2}]})");
    ASSERT_TRUE(avec_inconnues.ok()) << avec_inconnues.erreur().texte();
    EXPECT_EQ(valeur(*avec_inconnues)["contacts"],
              Valeur::parse(R"([{"nom":"A","numero":"1","cote":"droite"}])"));
    EXPECT_FALSE(valeur(*avec_inconnues).contains("secret"));
}

TEST(Json, MembresManquantsEtFormeTableau) {
    Fiche attendue = defauts(static_cast<const Fiche*>(nullptr));
    attendue.impose = false;  // the one member whose missing value is not the default
    const std::string defaut_sans_impose = ecrire(attendue);

    struct Cas { std::string_view texte; std::string attendu; };
    const Cas cas[] = {
        {"{}", defaut_sans_impose},
        {"[]", defaut_sans_impose},
        {R"({"indicatif":null})", defaut_sans_impose},
        {R"(["sombre",true,true,0,-128,7,"",null,"s3cr3t",["occupé"],[["B","9",true]],["a"]])",
         R"({"humeur":"sombre","actif":true,"impose":true,"volume":0,"gain":-128,"delai":7,)"
         R"("indicatif":"","ligne":null,"secret":"s3cr3t",)"
         R"("statut":{"libelle":"occupé","note":null},)"
         R"("contacts":[{"nom":"B","numero":"9","joignable":true,"cote":"droite"}],)"
         R"("etiquettes":["a"]})"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto fiche = lire<Fiche>(c.texte);
        ASSERT_TRUE(fiche.ok()) << fiche.erreur().texte();
        EXPECT_EQ(ecrire(*fiche), c.attendu);
    }
    // {"x":1} is not a text: ligne is optional text.
    EXPECT_EQ(lire<Fiche>(R"(["sombre",true,true,0,-128,7,"",{"x":1}])").erreur().message,
              "invalid type: map, expected a string");

    auto bloc = lire<Bloc>("[4]");
    ASSERT_TRUE(bloc.ok());
    EXPECT_EQ(bloc->version, 4u);
    EXPECT_EQ(bloc->certificat, "");

    auto peripheriques = lire<Peripheriques>(R"([null,"casque",null])");
    ASSERT_TRUE(peripheriques.ok());
    EXPECT_EQ(peripheriques->hautParleur, "casque");
    EXPECT_EQ(ecrire(*peripheriques), R"({"micro":null,"hautParleur":"casque","sonnerie":null})");
    EXPECT_TRUE(lire<Peripheriques>("{}").ok());
}

TEST(Json, ConversionAjouteeDuDehors) {
    auto durees = lire<std::vector<Duree>>(R"(["5s",
 "x"])");
    ASSERT_FALSE(durees.ok());
    EXPECT_EQ(durees.erreur().texte(), "durée illisible at line 2 column 4");
    auto une = lire<std::optional<Duree>>(R"("90s")");
    ASSERT_TRUE(une.ok());
    EXPECT_EQ(ecrire(*une), R"("90s")");
    EXPECT_EQ(lire<std::optional<Duree>>("null").valeur(), std::nullopt);
}

TEST(Json, IdentificationDesClesEtDesVariantes) {
    EXPECT_EQ(identifier_champ<Fiche>("gain"), 4u);
    EXPECT_EQ(identifier_champ<Fiche>("Gain"), std::nullopt);
    EXPECT_EQ(identifier_variante<Humeur>("sombre"), Humeur::sombre);
    EXPECT_EQ(identifier_variante<Humeur>("sombre "), std::nullopt);
    EXPECT_EQ(nom_variante(Cote::droite), "droite");
}

// ----- Writing and merging -----------------------------------------------------------------

TEST(Json, Ecriture) {
    struct Cas { Valeur valeur; std::string_view compacte, jolie; };
    const Cas cas[] = {
        {Valeur::array(), "[]", "[]"},
        {Valeur::object(), "{}", "{}"},
        {Valeur{{"vide", Valeur::array()}, {"o", Valeur::object()}}, R"({"vide":[],"o":{}})",
         "{\n  \"vide\": [],\n  \"o\": {}\n}"},
        {"é\b\f\n\r\t\x01\x1f\x7f/\"\\",
         R"("é\b\f\n\r\t\u0001\u001f)"
         "\x7f"
         R"(/\"\\")",
         R"("é\b\f\n\r\t\u0001\u001f)"
         "\x7f"
         R"(/\"\\")"},
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\"",
         "\"a\xef\xbf\xbd"
         "b\""},
        {Valeur::array({1, -2, true, nullptr}), "[1,-2,true,null]",
         "[\n  1,\n  -2,\n  true,\n  null\n]"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.compacte);
        EXPECT_EQ(ecrire(c.valeur), c.compacte);
        EXPECT_EQ(ecrire_joli(c.valeur), c.jolie);
    }
}

// Strings written straight to text are escaped as the value's writer escapes them, invalid
// UTF-8 included (each ill-formed sequence replaced the same way).
TEST(Json, ChainesEcritesDirectement) {
    std::string tous_les_controles;
    for (char c = 0; c < 0x20; ++c) tous_les_controles += c;
    const std::string cas[] = {
        "",
        "simple",
        tous_les_controles,
        "\"\\/\x7f",
        "Hélène · 😀 \u00A0",
        std::string("\0milieu\0", 8),
        "a\xff" "b",
        "surlong \xc0\xaf",
        "substitut \xed\xa0\x80",
        "coupé \xe2\x82",
        "au-delà \xf4\x90\x80\x80",
        "suite seule \x80\xbf fin",
        "\xf0\x9f\x98",
    };
    for (const auto& texte : cas) {
        SCOPED_TRACE(texte);
        std::string directe;
        ecrire_chaine(directe, texte);
        EXPECT_EQ(directe, ecrire(Valeur(texte)));
        EXPECT_EQ(taille_texte(texte), directe.size()) << "comptée sans l'écrire";
    }
}

TEST(Json, FusionnerJson) {
    struct Cas { std::string_view cible, ajout, attendu; };
    const Cas cas[] = {
        {R"({"a":1,"b":{"x":1,"y":2}})", R"({"b":{"y":null,"z":3},"c":[1]})",
         R"({"a":1,"b":{"x":1,"y":null,"z":3},"c":[1]})"},
        {R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
        {R"({"a":1})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {R"({"a":1})", "null", "null"},
        {R"({"a":1})", "[]", "[]"},
        {"[1]", R"({"a":1})", R"({"a":1})"},
        {R"({"a":{"b":{"c":1,"d":2}},"e":3})", R"({"a":{"b":{"c":{}}}})",
         R"({"a":{"b":{"c":{},"d":2}},"e":3})"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ajout);
        auto cible = analyser(c.cible);
        auto ajout = analyser(c.ajout);
        ASSERT_TRUE(cible.ok() && ajout.ok());
        fusionner_json(*cible, std::move(*ajout));
        EXPECT_EQ(ecrire(*cible), c.attendu);
    }
}

// A change of many keys over many keys: every key lands once, nested objects merge, and the
// cost grows with the size of the change (a quadratic merge takes minutes here).
TEST(Json, FusionnerBeaucoupDeCles) {
    constexpr int N = 80000;
    Valeur cible = Valeur::object();
    Valeur ajout = Valeur::object();
    auto& anciens = cible.get_ref<Valeur::object_t&>();
    auto& nouveaux = ajout.get_ref<Valeur::object_t&>();
    for (int i = 0; i < N; ++i) {
        anciens.emplace_back(fmt::format("k{}", i), i);
        nouveaux.emplace_back(fmt::format("k{}", i + N / 2), -i);
    }
    anciens.begin()[7].second = Valeur{{"x", 1}, {"y", 2}};
    nouveaux.emplace_back("k7", Valeur{{"y", 3}});
    fusionner_json(cible, std::move(ajout));
    const auto& fusion = cible.get_ref<const Valeur::object_t&>();
    ASSERT_EQ(fusion.size(), static_cast<std::size_t>(N + N / 2));
    EXPECT_EQ(fusion.begin()[0], (std::pair<const std::string, Valeur>("k0", 0)));
    EXPECT_EQ(fusion.begin()[7].second, (Valeur{{"x", 1}, {"y", 3}}));
    EXPECT_EQ(fusion.begin()[N / 2], (std::pair<const std::string, Valeur>(fmt::format("k{}", N / 2), 0)));
    EXPECT_EQ(fusion.begin()[N - 1].second, -(N / 2 - 1));
    // New keys come after the old ones, in the change's order.
    EXPECT_EQ(fusion.begin()[N].first, fmt::format("k{}", N));
    EXPECT_EQ(fusion.back().second, -(N - 1));
}

// Whatever the bytes, reading answers a record or a fault: every cut and every one-byte change
// of a document, read strictly as a record.
TEST(Json, LectureTotale) {
    const std::string document(FICHE_JOLIE);
    std::size_t fautes = 0;
    for (std::size_t n = 0; n < document.size(); ++n) {
        fautes += !lire<Fiche>(std::string_view(document).substr(0, n)).ok();
        for (char c : {'\0', '"', '}', ']', ',', '1', '\xff', 'x'}) {
            std::string change = document;
            change[n] = c;
            const auto lu = lire<Fiche>(change);
            if (!lu) {
                EXPECT_FALSE(lu.erreur().message.empty());
            }
        }
    }
    EXPECT_EQ(fautes, document.size());
}

// ----- Reading straight from the text --------------------------------------------------------

struct Piece {
    std::string nom;
    std::uint64_t taille = 0;
    std::optional<std::string> lien;
    bool operator==(const Piece&) const = default;
};
inline constexpr auto champs(const Piece*) {
    return std::tuple{champ("nom", &Piece::nom), champ("taille", &Piece::taille), champ("lien", &Piece::lien)};
}
constexpr OptionsRecord options_record(const Piece*) { return {.nom = "Piece", .manquants_par_defaut = true}; }

// Unknown keys refused.
struct Etiquette {
    std::string texte;
    bool operator==(const Etiquette&) const = default;
};
inline constexpr auto champs(const Etiquette*) { return std::tuple{champ("texte", &Etiquette::texte)}; }
constexpr OptionsRecord options_record(const Etiquette*) {
    return {.nom = "Etiquette", .cles_inconnues_refusees = true, .manquants_par_defaut = true};
}

// Every rule of a missing member, a default instance of its own, and lists that leave out what
// they cannot read.
struct Envoi {
    std::uint32_t version = 0;
    std::string canal;
    bool urgent = true;
    std::int8_t priorite = 0;
    std::optional<Piece> principale;
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> niveaux;
    Piece fixe;
    std::vector<Etiquette> etiquettes;
    bool operator==(const Envoi&) const = default;
};
inline constexpr auto champs(const Envoi*) {
    using R = Envoi;
    return std::tuple{champ("version", &R::version).requis(),
                      champ("canal", &R::canal).manquant(std::string_view("web")).nul_absent(),
                      champ("urgent", &R::urgent).manquant(false),
                      champ("priorite", &R::priorite).par_defaut(),
                      champ("principale", &R::principale),
                      champ("pieces", &R::pieces).par_defaut().illisibles_omis(),
                      champ("niveaux", &R::niveaux).par_defaut(),
                      champ("fixe", &R::fixe).par_defaut(),
                      champ("etiquettes", &R::etiquettes).par_defaut().illisibles_omis()};
}
constexpr OptionsRecord options_record(const Envoi*) { return {.nom = "Envoi"}; }
Envoi defauts(const Envoi*) {
    Envoi envoi;
    envoi.priorite = 5;
    envoi.pieces = {{"p", 1, "l"}};
    envoi.niveaux = {9};
    envoi.fixe = {"f", 2, "m"};
    return envoi;
}

// The direct reading alone, beside `lire`: both refuse the text, or both read the same record.
template <class T>
void comme_lire(std::string_view texte) {
    T direct{};
    const bool lu = detail::lire_direct(texte, *detail::plan_valeur<T>(), &direct);
    const auto attendu = lire<T>(texte);
    ASSERT_EQ(lu, attendu.ok()) << (attendu ? "" : attendu.erreur().texte());
    if (lu) {
        EXPECT_TRUE(direct == *attendu) << ecrire(valeur(direct)) << "\n" << ecrire(valeur(*attendu));
    }
}

TEST(Json, LectureDirecteCommeLaLecture) {
    const auto imbrique = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    std::string inconnues = R"({"version":1,)";
    for (int i = 0; i < 40; ++i) inconnues += "\"k" + std::to_string(i) + "\":0,";
    const std::string cas[] = {
        R"({"version":1})",
        "{}",
        R"({"version":4294967296})",
        R"({"version":1,"canal":null})",
        R"({"version":1,"urgent":"true"})",
        R"({"version":1,"canal":"x","urgent":true,"priorite":-3,"principale":{"nom":"p","taille":3},)"
        R"("pieces":[{"nom":"a"},{"taille":-1},3,null,[],{"nom":"b","x":[1,{"z":2}]},{"taille":1.5}],)"
        R"("niveaux":[0,255],"fixe":{"nom":"x"},"etiquettes":[{"texte":"a"},{"texte":"b","y":1},{"texte":"c"}]})",
        R"({"version":1,"pieces":null})",
        R"({"version":1,"principale":null,"pieces":[],"niveaux":[]})",
        R"({"version":1,"niveaux":[256]})",
        R"({"version":1,"fixe":null})",
        R"({"version":1,"etiquettes":[{"w":1}],"x":2})",
        // A key given twice refuses the text, also in what is skipped: an element that cannot be
        // read, before or after the fault, or a member no record lists.
        R"({"version":1,"pieces":[{"nom":"a","taille":1.5,"nom":"b"}]})",
        R"({"version":1,"pieces":[{"x":1,"taille":"t","x":2}]})",
        R"({"version":1,"pieces":[{"taille":-1,"lien":{"a":1,"a":2}}]})",
        R"({"version":1,"x":{"a":[{"b":1,"b":1}]}})",
        R"({"version":1,"principale":{"nom":"a","nom":"b"}})",
        R"({"version":1,"version":1})",
        inconnues + R"("k35":1})",
        inconnues + R"("version":2})",
        inconnues + R"("k40":1})",
        // The nesting bound counts every level, skipped or not.
        R"({"version":1,"x":)" + imbrique(PROFONDEUR_MAX - 1) + "}",
        R"({"version":1,"x":)" + imbrique(PROFONDEUR_MAX) + "}",
        R"({"version":1,"pieces":[{"taille":-1,"x":)" + imbrique(PROFONDEUR_MAX - 3) + "}]}",
        R"({"version":1,"pieces":[{"taille":-1,"x":)" + imbrique(PROFONDEUR_MAX - 2) + "}]}",
        // What the text's grammar refuses, wherever it stands.
        R"({"version":1,"x":1e400})",
        "{\"version\":1,\"x\":\"\xff\"}",
        "\xEF\xBB\xBF{\"version\":1}",
        std::string("{\"version\":1}\0", 14),
        std::string("{\"version\":1} \0 ", 16),
        R"({"version":1} x)",
        R"({"version":1}{})",
        R"({"version":01})",
        "",
        "[]",
        R"([{"version":1}])",
        "null",
        R"({"version":1,"canal":"\u00e9\ud83d\ude00\u0000"})",
    };
    for (const auto& texte : cas) {
        SCOPED_TRACE(texte);
        comme_lire<Envoi>(texte);
    }
    comme_lire<std::vector<std::optional<std::string>>>(R"(["a",null,"b"])");
    comme_lire<std::vector<std::optional<std::string>>>(R"(["a",1])");

    // A refused text answers the fault `lire` words.
    EXPECT_EQ(lire_direct<Envoi>(R"({"version":1,"pieces":[{"nom":"a","taille":1.5,"nom":"b"}]})").erreur().texte(),
              "duplicate field `nom` at line 1 column 52");
    EXPECT_EQ(lire_direct<Envoi>(R"({"version":1,"pieces":[{"taille":-1},{"nom":"b"}]})").valeur().pieces,
              (std::vector<Piece>{{"b", 0, std::nullopt}}));
}

// Every cut and every byte changed in a document: the direct reading decides as `lire` does.
TEST(Json, LectureDirecteSurUnTexteAbime) {
    const std::string document =
        R"({"version":3,"canal":"c","urgent":true,"priorite":-2,"principale":{"nom":"n","taille":7,"lien":null},)"
        R"("pieces":[{"nom":"a","taille":1},{"nom":"b","lien":"l"}],"niveaux":[1,2],"fixe":{"nom":"f"},)"
        R"("etiquettes":[{"texte":"t"}],"autre":{"a":[true,null,-1.5]}})";
    for (std::size_t n = 0; n < document.size(); ++n) {
        comme_lire<Envoi>(std::string_view(document).substr(0, n));
        for (char c : {'\0', '"', '}', ']', ',', '1', '-', '\xff', 'x', '{', '['}) {
            std::string change = document;
            change[n] = c;
            SCOPED_TRACE(change);
            comme_lire<Envoi>(change);
        }
    }
}

}  // namespace
}  // namespace quorlin::commun::json
