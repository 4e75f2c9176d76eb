/*
 * Checks the helpers that read a caller's number, domain and parameters out of SIP and tel
 * addresses, then the ones that create, find and show calls. The address tests are tables: one
 * loop runs the rows, and the trace names the row that failed, with std::nullopt standing for
 * "nothing usable found". The later tests build a core state, let creer_appel add calls to it, and
 * look at the stored calls and their JSON view. No engine or network is needed.
 */
#include "coeur/appel.hpp"

#include "coeur/coeur.hpp"

#include <gtest/gtest.h>


namespace quorlin::coeur::appel {
namespace {

using Opt = std::optional<std::string>;

TEST(Appel, ExtraireNumeroUri) {
    struct Cas {
        std::string_view adresse;
        Opt attendu;
    };
    // The number is the user part, without display name, brackets, scheme or parameters, and
    // percent-decoded: "%2B33612345678" becomes "+33612345678". "AnonyMous" and "Unknown" count as
    // no number despite their capitals, and so does an empty user part. A bare number needs no
    // scheme, just trimming.
    const Cas cas[] = {
        {R"("Marie" <sip:+262692123456@pbx.example;user=phone;x=1>)", "+262692123456"},
        {"sip:0692@pbx.example?subject=x", "0692"},
        {"tel:%2B33612345678", "+33612345678"},
        {"sips:105@pbx", "105"},
        {"<sip:AnonyMous@anonymous.invalid>", std::nullopt},
        {"sip:Unknown@pbx", std::nullopt},
        {"sip:@pbx", std::nullopt},
        {"  0692  ", "0692"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        EXPECT_EQ(extraire_numero_uri(c.adresse), c.attendu);
    }
}

TEST(Appel, ExtraireDomaineUri) {
    struct Cas {
        std::string_view adresse;
        Opt attendu;
    };
    const Cas cas[] = {
        {"sips:105@PBX.Example:5061;transport=tls", "pbx.example:5061"},
        {"<sip:a@b@Hote.example>", "hote.example"},
        {"sip:pbx.example?x=y", "pbx.example"},
        {"tel:+33612", std::nullopt},
        {"SIP:a@b", std::nullopt},
        {"sip:a@;x", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        EXPECT_EQ(extraire_domaine_uri(c.adresse), c.attendu);
    }
}

TEST(Appel, ClesEtNormalisation) {
    // The key drops scheme and parameters and lower-cases the host alone: the user part keeps its
    // case, which is why "marie" and "Marie" differ below.
    EXPECT_EQ(cle_adresse_sip(" <<sips:Marie@PBX.example;transport=tls>"), "Marie@pbx.example");
    EXPECT_EQ(cle_adresse_sip("sip:PBX.Example"), "pbx.example");
    EXPECT_TRUE(meme_adresse_sip("<sip:Marie@Pbx.example>", "sip:Marie@pbx.EXAMPLE;user=phone"));
    // The key reads no display name: only leading "<" are skipped.
    EXPECT_FALSE(meme_adresse_sip("\"M\" <sip:Marie@pbx.example>", "sip:Marie@pbx.example"));
    EXPECT_FALSE(meme_adresse_sip("sip:marie@pbx.example", "sip:Marie@pbx.example"));
    // Normalising is looser than the key: it reads past a display name and lower-cases the user
    // too. Port 5060, the SIP default, is dropped, while 5061 stays even after "sips:".
    EXPECT_EQ(normaliser_adresse_sip(R"("M" <sip:Marie@PBX.example:5060;transport=udp>)"), "marie@pbx.example");
    EXPECT_EQ(normaliser_adresse_sip("sips:a@h:5061"), "a@h:5061");
}

TEST(Appel, ParametresUri) {
    struct Cas {
        std::string_view adresse, nom;
        Opt attendu;
    };
    // Names match whatever their case and are trimmed, but values come back raw, spaces included.
    // The first duplicate wins, and a name without "=" gives nothing. Parameters start after the
    // host and stop at "?", so "a=faux" before the "@" is not read.
    const Cas cas[] = {
        {"<sip:1@h;AGENCE= Nord ;x>", "agence", " Nord "},
        {"sip:1@h;a=1;a=2", "a", "1"},
        {"sip:1@h;b=;a", "a", std::nullopt},
        {"sip:1@h", "a", std::nullopt},
        {"sip:1;a=faux@h;b=2", "a", std::nullopt},
        {"sip:1@h;a=1?a=2", "a", "1"},
        {"sip:1@h; x =y", "x", "y"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        EXPECT_EQ(lire_parametre_uri(c.adresse, c.nom), c.attendu);
    }
}

TEST(Appel, ValeursDuStandard) {
    struct Cas {
        std::string_view adresse;
        Opt agence, organisation, appel, transfere_par;
    };
    // Must outlive the table, whose rows hold views into it. The 100-character agency is cut to
    // 80, whereas the 65-character token is refused whole, since a shortened identifier would name
    // something else.
    const std::string longue = "sip:1@h;agence=" + std::string(100, 'x') + ";appel=" + std::string(65, 'a');
    // Values are percent-decoded first. An agency then has its runs of spaces collapsed and its
    // ends trimmed; a line feed (%0A) or a right-to-left override (%E2%80%AE) rejects it entirely.
    // Tokens refuse inner spaces. The organisation is lower-cased, while the transferring user
    // keeps its capitals.
    const Cas cas[] = {
        {"sip:1@h;agence=%20%20Saint%20%20Denis%20%20%20Nord%20;organisation=%20Cabinet-Hoarau_2%20;appel=ab-12;"
         "transfere-par=Jean_Paul-1",
         "Saint Denis Nord", "cabinet-hoarau_2", "ab-12", "Jean_Paul-1"},
        {"sip:1@h;agence=Nord%0Aest;appel=a%20b;transfere-par=jean%20paul", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"sip:1@h;agence=a%E2%80%AEb;organisation=;transfere-par=", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {longue, std::string(80, 'x'), std::nullopt, std::nullopt, std::nullopt},
        {"sip:1@h;agence=%20%20", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        EXPECT_EQ(lire_agence_uri(c.adresse), c.agence);
        EXPECT_EQ(lire_jeton_uri(c.adresse, "organisation"), c.organisation);
        EXPECT_EQ(lire_jeton_uri(c.adresse, "appel"), c.appel);
        EXPECT_EQ(lire_transfere_par(c.adresse), c.transfere_par);
    }
}

TEST(Appel, DomaineTransportDuStandard) {
    struct Cas {
        Opt aor;
        std::optional<DomaineTransport> attendu;
    };
    // The transport is compared as written: "TCP" in capitals gives "udp", just as a missing
    // transport does. With two transports the first one counts.
    const Cas cas[] = {
        {"sip:201@PBX.example;transport=tls", DomaineTransport{"pbx.example", "tls"}},
        {"sip:201@pbx.example;transport=TCP", DomaineTransport{"pbx.example", "udp"}},
        {"sip:201@pbx.example", DomaineTransport{"pbx.example", "udp"}},
        {"sip:201@pbx.example;x=1;transport=tcp;transport=tls", DomaineTransport{"pbx.example", "tcp"}},
        {"tel:201", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.aor.value_or("(aucune)"));
        coeur::EtatCoeur etat;
        etat.aor_standard = c.aor;
        EXPECT_EQ(extraire_domaine_transport(etat), c.attendu);
    }
}

TEST(Appel, HorodaterCoupeLesMillisecondes) {
    using namespace std::chrono;
    // 42999 µs is 42.999 ms: cutting gives .042 where rounding would give .043. A whole second
    // still shows three decimals.
    const Instant moment = sys_days{2026y / 12 / 14} + 9h + 5min + 3s + 42999us;
    EXPECT_EQ(horodater_rfc3339(moment), "2026-12-14T09:05:03.042Z");
    EXPECT_EQ(horodater_rfc3339(sys_days{2026y / 1 / 1}), "2026-01-01T00:00:00.000Z");
}

// Lower-case 8-4-4-4-12 hexadecimal with version 4 and the RFC 4122 variant.
bool est_uuid_v4(std::string_view id) {
    // Checked first, so that the fixed positions read below exist.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 opens the third group and holds the version; position 19 opens the fourth, where
    // the variant's top bits 10 leave 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(Appel, CreerAppelEntrantEtSortant) {
    using namespace std::chrono;
    coeur::EtatCoeur etat;
    const Instant t = sys_days{2026y / 12 / 14} + 8h;
    const auto uri = "\"Marie\" <sip:0692123456@pbx.example;agence=Nord;organisation=Hoarau;appel=c1;source=Nox>";
    auto& entrant = creer_appel(etat, false, uri, std::nullopt, std::string("Marie"), t);
    EXPECT_TRUE(est_uuid_v4(entrant.id)) << entrant.id;
    EXPECT_EQ(entrant.numero, "0692123456");
    // The name passed at creation is what marks the source as the network; the outgoing call
    // below, created without one, has no source.
    EXPECT_EQ(entrant.sourceNom, SourceNom::Reseau);
    EXPECT_EQ(entrant.phase, PhaseAppel::Sonne);
    EXPECT_EQ(entrant.agenceAppelee, "Nord");
    EXPECT_EQ(entrant.organisation, "hoarau");
    EXPECT_EQ(entrant.appelService, "c1");
    EXPECT_EQ(entrant.logicielNom, "nox");
    EXPECT_EQ(entrant.uriDistante, uri);
    // Copied before the second creation, because adding a call may move the stored ones and leave
    // the reference to the first dangling. From there on the calls are reached by index.
    const auto id_entrant = entrant.id;

    // Same address, other direction: the number given wins over the one in the address, and the
    // agency and organisation parameters are ignored for an outgoing call.
    auto& sortant = creer_appel(etat, true, uri, std::string("0262"), std::nullopt, t);
    EXPECT_EQ(sortant.numero, "0262");
    EXPECT_EQ(sortant.sourceNom, std::nullopt);
    EXPECT_EQ(sortant.phase, PhaseAppel::Numerotation);
    EXPECT_EQ(sortant.agenceAppelee, std::nullopt);
    EXPECT_EQ(sortant.organisation, std::nullopt);
    EXPECT_NE(sortant.id, id_entrant);
    ASSERT_EQ(etat.appels.size(), 2u);

    etat.appels[0].idMoteur = "m1";
    // An end time makes the call closed: the search by engine id still finds it, the search for
    // open calls no longer does. Comparing addresses proves that the stored call itself is
    // returned, not a copy.
    etat.appels[0].fin = t;
    EXPECT_EQ(trouver_appel_moteur(etat.appels, "m1"), &etat.appels[0]);
    EXPECT_EQ(trouver_appel_ouvert(etat.appels, id_entrant), nullptr);
    EXPECT_EQ(trouver_appel_ouvert(etat.appels, etat.appels[1].id), &etat.appels[1]);
}

TEST(Appel, VueSansMesures) {
    coeur::EtatCoeur etat;
    auto& a = creer_appel(etat, true, "sip:0692@pbx", std::nullopt, std::nullopt, Instant{});
    // The generated id differs on every run, so it is fixed to let the whole text be compared.
    a.id = "id-1";
    // The exact text is the contract: field names, their order, and absent values written as null
    // instead of being left out. A field added to the view must be added here too. The default
    // instant is the epoch, hence 1970.
    EXPECT_EQ(commun::json::ecrire(construire_vue_appel(a)),
              R"({"id":"id-1","sens":"sortant","phase":"numerotation","numero":"0692","nom":null,)"
              R"("debut":"1970-01-01T00:00:00.000Z","decrocheLe":null,"muet":false,"enregistre":false,)"
              R"("enregistrementProposable":false,"qualite":"inconnue","mesures":null,"lieA":null,)"
              R"("conference":false,"client":null,"identification":null,"viaStandard":false,)"
              R"("transfertVers":null,"agenceAppelee":null,"transferePar":null,"sourceNom":null,)"
              R"("organisation":null,"appelService":null,"logicielNom":null,"noteTransfert":null,)"
              R"("attenteDistante":false,"chiffre":false,"sonnerieDistante":false})");
}

}  // namespace
}  // namespace quorlin::coeur::appel
