/*
 * Checks, by plain calls and without a fixture, how typed or stored text becomes something to
 * dial: a digit string, an international number, a SIP address or a refusal. Most tests run a
 * table of input and expected result through one function and name the failing row in the trace.
 * The tests on call targets, URIs and typed entries also need the phone's state, which
 * etat_standard builds afresh for them, so nothing is carried from one test to the next. Some rows
 * of one table explain another's: digits gathered from an address with a port include the port's
 * digits, which shows up again in the call target.
 */
#include "coeur/numero.hpp"

#include "coeur/coeur.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::numero {
namespace {

TEST(Numero, ChiffresComposables) {
    struct Cas {
        std::string_view texte;
        // Text with nothing to dial must give no value at all, not an empty string.
        std::optional<std::string> attendu;
    };
    // A plus is kept once, and only ahead of the first digit: "++33 6" gives "+336" but "06+12"
    // gives "0612". Star and hash count as dialable, while a plus alone does not. Wide and
    // non-breaking blanks are dropped like ordinary ones.
    const Cas cas[] = {
        {"(+33) 6 12-34-56-78", "+33612345678"},
        {"++33 6", "+336"},
        {"06+12", "0612"},
        {" *31#0692 ", "*31#0692"},
        {"\u00a0 0692\u3000", "0692"},
        {"+", std::nullopt},
        {"++", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"sip:15@standard", "15"},
    };
    for (const auto& c : cas) {
        // The loop checks all rows from the same source line, so the trace is what tells which one
        // failed. EXPECT rather than ASSERT lets the remaining rows run.
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(chiffres_composables(c.texte), c.attendu);
    }
}

TEST(Numero, NormaliserNumero) {
    struct Cas {
        std::string_view texte, indicatif;
        std::optional<std::string> attendu;
    };
    // The leading digits can outweigh the given indicatif: 0123456789 becomes +33 even with +262,
    // and 0262123456 becomes +262 even with +33. An indicatif that is empty or lacks its plus does
    // not prevent the conversion. A leading 00 turns into a plus only with enough behind it:
    // "00123456" has six digits after it and converts, "0012345" has five and stays. National
    // numbers that are too short, such as the nine digits of "061234567", come back unchanged
    // instead of being refused.
    const Cas cas[] = {
        {"0692123456", "+262", "+262692123456"},
        {"0123456789", "+262", "+33123456789"},
        {"0262123456", "+33", "+262262123456"},
        {"06 12 34 56 78", "+33", "+33612345678"},
        {"0594123456", "+594", "+594594123456"},
        {"0639123456", "+41", "+262639123456"},
        {"0612345678", "262", "+33612345678"},
        {"0612345678", "", "+33612345678"},
        {"0033612345678", "+262", "+33612345678"},
        {"0012345", "+262", "0012345"},
        {"00123456", "+262", "+123456"},
        {"+33 6 12", "+262", "+33612"},
        {"061234567", "+262", "061234567"},
        {"5", "+262", "5"},
        {"0", "+262", "0"},
        {"abc", "+262", std::nullopt},
    };
    for (const auto& c : cas) {
        // Both inputs go in the trace because the same number appears with different indicatifs.
        // Two string_views cannot be joined with +, hence the copies.
        SCOPED_TRACE(std::string(c.texte) + " / " + std::string(c.indicatif));
        EXPECT_EQ(normaliser_numero(c.texte, c.indicatif), c.attendu);
    }
}

TEST(Numero, EstNumeroUrgence) {
    struct Cas {
        std::string_view texte;
        bool attendu;
    };
    // The match is on the whole number once blanks and the address around it are gone: "1 1 2"
    // counts, while "0112" and "+3315" do not, although they end in an emergency number.
    const Cas cas[] = {
        {"112", true},       {" 15 ", true},      {"1 1 2", true},  {"sip:15@standard.example", true},
        {"116117", true},    {"0112", false},     {"+3315", false}, {"113", false},
        {"", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(est_numero_urgence(c.texte), c.attendu);
    }
}

TEST(Numero, DecoderPourcents) {
    struct Cas {
        std::string_view texte, attendu;
    };
    // Hex digits are read in either case. A sequence that is not a valid escape stays as typed,
    // and reading resumes right after its percent sign, so "%%41" gives "%A". Decoded bytes that
    // do not form UTF-8 become U+FFFD: in "a%C3b" the lead byte C3 has no continuation byte.
    const Cas cas[] = {
        {"%2B33612", "+33612"},
        {"%c3%a9t%C3%A9", "\u00e9t\u00e9"},
        {"a%C3b", "a\ufffdb"},
        {"%zz%4", "%zz%4"},
        {"100%", "100%"},
        {"%+5x", "\x05x"},
        {"%%41", "%A"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(decoder_pourcents(c.texte), c.attendu);
    }
}

TEST(Numero, CibleComposable) {
    struct Cas {
        std::string_view texte;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {" sip:101@pbx.example;transport=tls ", "sip:101@pbx.example;transport=tls"},
        {"sips:101@pbx.example", "sips:101@pbx.example"},
        {"sip:jean dupont@pbx.example", std::nullopt},
        {"sip:\"x\"@pbx", std::nullopt},
        {"<sip:0612@pbx.example>", "0612"},
        {"SIP:101@pbx", "101"},
        {"06 12", "0612"},
        {"abc", std::nullopt},
        {"Dr Payet 0692 12 34 56", "0692123456"},
        // Nothing but the address: no control character, raw or encoded, no header, no parameter
        // but the transport and the line the program itself writes into its dial targets.
        {"sip:101@pbx.example;TRANSPORT=TCP", "sip:101@pbx.example;TRANSPORT=TCP"},
        {"sip:101@pbx.example;transport=sctp", std::nullopt},
        {"sip:101@pbx.example;transport=tls;ligne=ag-2", "sip:101@pbx.example;transport=tls;ligne=ag-2"},
        {"sip:101@pbx.example;ligne=agence-2", "sip:101@pbx.example;ligne=agence-2"},
        {"sip:101@pbx.example;ligne=", std::nullopt},
        {"sip:101@pbx.example;ligne=a/b", std::nullopt},
        {"sip:101@pbx.example;ligne=a%0d", std::nullopt},
        {"sip:101@pbx.example;maddr=10.0.0.9", std::nullopt},
        {"sip:101@pbx.example;lr", std::nullopt},
        {"sip:101@pbx.example?Replaces=abc", std::nullopt},
        {"sip:101@pbx.example\r", "sip:101@pbx.example"},  // trimmed like any blank at the ends
        {"sip:10\t1@pbx.example", std::nullopt},
        {"sip:10\x7f" "1@pbx.example", std::nullopt},
        {"sip:101%0d%0aVia:x@pbx.example", std::nullopt},
        {"sip:101%7F@pbx.example", std::nullopt},
        {"sip:101\u0085@pbx.example", std::nullopt},
        {"sip:jean%2Edupont@pbx.example", "sip:jean%2Edupont@pbx.example"},
        {"sip:101@pbx.example%", "sip:101@pbx.example%"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(cible_composable(c.texte), c.attendu);
    }
}

TEST(Numero, NettoyerDestinataire) {
    using coffre::reglages::Destinataire;
    const auto entree = [](std::string nom, std::string numero, std::optional<std::string> agence = std::nullopt) {
        Destinataire d;
        d.nom = std::move(nom);
        d.numero = std::move(numero);
        d.agence = std::move(agence);
        return d;
    };
    auto propre = nettoyer_destinataire(entree("  Marie \t  Hoarau ", " 06 92 12 ", "  Saint-Denis   Nord "));
    // Stops here on a refusal, since the next lines dereference the result.
    ASSERT_TRUE(propre);
    EXPECT_EQ(propre->nom, "Marie Hoarau");
    EXPECT_EQ(propre->numero, "069212");
    EXPECT_EQ(propre->agence, "Saint-Denis Nord");

    // A blank agence is treated as none, and does not cause the entry to be refused.
    EXPECT_EQ(nettoyer_destinataire(entree("Ok", "1", "   "))->agence, std::nullopt);
    // An overlong name is cut, not refused: 100 letters leave 80.
    EXPECT_EQ(nettoyer_destinataire(entree(std::string(100, 'e'), "1"))->nom, std::string(80, 'e'));
    // An entry needs both a name that is not blank and a number with something to dial; each of
    // these two lines lacks one of them.
    EXPECT_FALSE(nettoyer_destinataire(entree(" \t ", "0692")));
    EXPECT_FALSE(nettoyer_destinataire(entree("Marie", "standard")));
}

TEST(Numero, RetirerParametresTransport) {
    // The parameter name is matched whatever its case, and repeated occurrences all go, while x=1
    // between them stays.
    EXPECT_EQ(retirer_parametres_transport("sip:a@h;Transport=TCP;x=1;transport=udp"), "sip:a@h;x=1");
    EXPECT_EQ(retirer_parametres_transport("sip:a@h"), "sip:a@h");
}

// The switchboard at pbx.example, reached over `transport`, with no personal account unless
// a domain is given.
coeur::EtatCoeur etat_standard(std::optional<std::string> transport, std::optional<std::string> ligne = std::nullopt,
                               std::optional<std::string> domaine_sip = std::nullopt) {
    coeur::EtatCoeur etat;
    // Capitals in the host and an explicit port are deliberate inputs: the expected targets show
    // the host in lowercase with :5061 kept. Without a transport the address is left at its
    // default, which the tables use as "no switchboard".
    if (transport) etat.aor_standard = "sip:201@PBX.example:5061;transport=" + *transport;
    etat.ligne_appel = std::move(ligne);
    etat.domaine_sip = std::move(domaine_sip);
    return etat;
}

TEST(Numero, ConstruireCibleAppel) {
    struct Cas {
        std::string_view nom;
        coeur::EtatCoeur etat;
        std::string_view cible;
        std::optional<CibleAppel> attendu;  // none: "Numéro invalide."
    };
    // The flag is true in the rows whose target is on the switchboard's host. A personal domain
    // takes precedence over the switchboard and leaves the bare number. The line is added to
    // ordinary numbers but not to 112, and an invalid one ("ligne 1") is dropped without blocking
    // the call. A transport written "TLS" falls back to udp. The sips address is reduced to
    // digits, port included: 105 and 5061 give 1055061.
    const Cas cas[] = {
        {"sans standard", etat_standard(std::nullopt), "06 92", CibleAppel{"0692", false}},
        {"numéro sur le standard, ligne", etat_standard("udp", "ligne-1"), "0692 12",
         CibleAppel{"sip:069212@pbx.example:5061;transport=udp;ligne=ligne-1", true}},
        {"urgence sans ligne", etat_standard("tls", "ligne-1"), "112",
         CibleAppel{"sip:112@pbx.example:5061;transport=tls", true}},
        {"ligne invalide", etat_standard("tcp", "ligne 1"), "0692",
         CibleAppel{"sip:0692@pbx.example:5061;transport=tcp", true}},
        {"transport en capitales", etat_standard("TLS"), "0692", CibleAppel{"sip:0692@pbx.example:5061;transport=udp", true}},
        {"contact en tls", etat_standard("tls", "ligne-1"), "sip:contact-7@pbx.example:5061;TRANSPORT=UDP",
         CibleAppel{"sip:contact-7@pbx.example:5061;transport=tls;ligne=ligne-1", true}},
        {"adresse du standard en udp", etat_standard("udp", "ligne-1"), "sip:105@pbx.example:5061",
         CibleAppel{"sip:105@pbx.example:5061;transport=udp", true}},
        {"adresse d'un autre hôte", etat_standard("udp"), "sip:105@ailleurs.example",
         CibleAppel{"sip:105@ailleurs.example", false}},
        {"sips réduit à ses chiffres", etat_standard("udp"), "sips:105@pbx.example:5061",
         CibleAppel{"sip:1055061@pbx.example:5061;transport=udp", true}},
        {"compte personnel", etat_standard("udp", "ligne-1", "perso.example"), " 06 92 ", CibleAppel{"0692", false}},
        {"rien à composer", etat_standard("udp"), "abc", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto cible = construire_cible_appel(c.etat, c.cible);
        if (!c.attendu) {
            // Ends the test if a target was built, so that the error is read only from a failed
            // result.
            ASSERT_FALSE(cible);
            EXPECT_EQ(cible.erreur(), "Numéro invalide.");
        } else {
            ASSERT_TRUE(cible) << cible.erreur();
            EXPECT_EQ(*cible, *c.attendu);
        }
    }
}

TEST(Numero, UriSipDeCible) {
    struct Cas {
        std::string_view nom;
        coeur::EtatCoeur etat;
        std::string_view cible;
        // Holds the URI when ok is true, and otherwise the error message.
        std::string attendu;
        bool ok;
    };
    // The personal domain is tried before the switchboard's host. The host brings its port along,
    // but neither its transport nor the line.
    const Cas cas[] = {
        {"adresse gardée", etat_standard(std::nullopt), "sip:105@x.example;transport=tcp",
         "sip:105@x.example;transport=tcp", true},
        {"domaine personnel d'abord", etat_standard("udp", std::nullopt, "perso.example"), "0692",
         "sip:0692@perso.example", true},
        {"hôte du standard", etat_standard("tls", "ligne-1"), "0692", "sip:0692@pbx.example:5061", true},
        {"sips préfixé", etat_standard("udp"), "sips:105@pbx", "sip:sips:105@pbx@pbx.example:5061", true},
        {"sans compte", etat_standard(std::nullopt), "0692", "Compte SIP non configuré.", false},
        {"rien à composer", etat_standard("udp"), "---", "Numéro invalide.", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto uri = uri_sip_de_cible(c.etat, c.cible);
        // Must hold before the next line, which picks the value or the error according to the
        // expected outcome.
        ASSERT_EQ(uri.ok(), c.ok);
        EXPECT_EQ(c.ok ? *uri : uri.erreur(), c.attendu);
    }
}

}  // namespace
}  // namespace quorlin::coeur::numero

namespace quorlin::coeur::numero {
namespace {

// What the dial box hands on: numbers untouched (the number rules follow), letters an address,
// never digits taken out of an address.
TEST(Numero, CibleDeSaisie) {
    struct Cas {
        std::string_view nom;
        coeur::EtatCoeur etat;
        std::string_view saisie;
        std::string attendu;
        bool ok;
    };
    // Numbers and several words come back as typed; a single word gets the personal domain, or
    // else the switchboard's host. "Dr Payet 0692 12 34 56" is therefore untouched here, and
    // CibleComposable shows it reduced to 0692123456. Once there is an at sign, the text must be a
    // full address: an empty host, a blank, a second at sign, a parameter or port 70000, above the
    // 65535 limit, is refused.
    const Cas cas[] = {
        {"numéro avec espaces", etat_standard(std::nullopt, std::nullopt, "perso.example"), "06 12 34 56 78",
         "06 12 34 56 78", true},
        {"numéro international", etat_standard("udp"), "+262 692 12", "+262 692 12", true},
        {"adresse nom@hôte:port", etat_standard(std::nullopt, std::nullopt, "perso.example"), " bob@127.0.0.1:17060 ",
         "sip:bob@127.0.0.1:17060", true},
        {"adresse nom@domaine", etat_standard("udp"), "lea.hoarau@cabinet.example", "sip:lea.hoarau@cabinet.example", true},
        {"nom sur le domaine personnel", etat_standard("udp", std::nullopt, "perso.example"), "bob",
         "sip:bob@perso.example", true},
        {"nom sur l'hôte du standard", etat_standard("tls"), "accueil", "sip:accueil@pbx.example:5061", true},
        {"adresse sip gardée", etat_standard(std::nullopt), "sip:bob@x.example", "sip:bob@x.example", true},
        {"tel gardé", etat_standard(std::nullopt), "tel:+33612345678", "tel:+33612345678", true},
        {"nom sans compte", etat_standard(std::nullopt), "bob", "Compte SIP non configuré.", false},
        {"nom et chiffres", etat_standard("udp", std::nullopt, "perso.example"), "bob2", "sip:bob2@perso.example", true},
        // Several words: a name typed beside a number, for the number rules to keep its digits.
        {"nom puis numéro", etat_standard("udp"), "Dr Payet 0692 12 34 56", "Dr Payet 0692 12 34 56", true},
        {"nom de deux mots", etat_standard("udp"), "bob martin", "bob martin", true},
        {"espace dans l'hôte", etat_standard("udp"), "bob@mauvais hôte", std::string(ADRESSE_INVALIDE), false},
        {"hôte vide", etat_standard("udp"), "bob@", std::string(ADRESSE_INVALIDE), false},
        {"port hors limites", etat_standard("udp"), "bob@h.example:70000", std::string(ADRESSE_INVALIDE), false},
        {"deux arobases", etat_standard("udp"), "bob@a@b", std::string(ADRESSE_INVALIDE), false},
        {"paramètre glissé", etat_standard("udp"), "bob@h.example;ligne=x", std::string(ADRESSE_INVALIDE), false},
        {"lettres accentuées", etat_standard("udp"), "élodie", std::string(ADRESSE_INVALIDE), false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto cible = cible_de_saisie(c.etat, c.saisie);
        ASSERT_EQ(cible.ok(), c.ok);
        EXPECT_EQ(c.ok ? *cible : cible.erreur(), c.attendu);
    }
}

}  // namespace
}  // namespace quorlin::coeur::numero
