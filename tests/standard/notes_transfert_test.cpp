// Transfer notes: tidying, the destination test, sending with its refusals, and the reader of a
// ringing call's note, against the fake switchboard.

#include "standard/notes_transfert.hpp"

#include "coeur/transferts.hpp"
#include "coffre/comptes.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

namespace quorlin::standard::notes_transfert {
namespace {

namespace cs = client_standard;
using Json = faux::Standard::Json;

const auto& COMPTE = essais::COMPTE_POSTE;

// A station joined to the fake switchboard, with one office in its directory. The base is built
// before the switchboard and destroyed after it, so coeur, coffre and pont are there for as long
// as the switchboard is.
struct BancNotes : faux::CoeurEssai {
    faux::Standard standard;
    BancNotes() {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE);
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        etat.adresse_standard = "sip:201@pbx.example;transport=udp";
        etat.lien.annuaire.emplace();
        standard::modeles::annuaire::CabinetAnnuaire cabinet;
        cabinet.cabinet = "Cabinet";
        standard::modeles::annuaire::PosteAnnuaire poste;
        poste.nom = "Box 2";
        poste.cible = "202";
        poste.joignable = true;
        cabinet.postes.push_back(poste);
        etat.lien.annuaire->cabinets.push_back(cabinet);
    }
    // Adds a call with its two ids: transfers name it by id, while the note of a ringing call is
    // matched by idMoteur. The call is filled in first, so the lock is held only for the
    // insertion.
    void appel(std::string id, std::string moteur, bool standard_, coeur::appel::SensAppel sens, coeur::appel::PhaseAppel phase) {
        coeur::appel::Appel a;
        a.id = std::move(id);
        a.idMoteur = std::move(moteur);
        a.viaStandard = standard_;
        a.sens = sens;
        a.phase = phase;
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.appels.push_back(std::move(a));
    }
    // Copies the note under the lock. An unknown call and a call without a note both give nullopt,
    // so a mistyped id would pass an EXPECT_FALSE.
    std::optional<coeur::appel::NoteTransfert> note_de(std::string_view id) {
        std::lock_guard verrou(coeur->verrou);
        for (const auto& a : coeur->etat.appels)
            if (a.id == id) return a.noteTransfert;
        return std::nullopt;
    }
    Json notes() { return standard.commander({{"commande", "lire"}, {"nom", "notes"}}); }
};

// Lines are trimmed and blank ones dropped before the count, so the five lines of the first case
// become three. A fourth line of text or a 281st character refuses the note instead of cutting it.
// Tabs and lone carriage returns vanish with no space or line break in their place.
TEST(NotesTransfert, Normalisation) {
    // 92 + 93 + 93 letters and two line feeds make exactly 280.
    const std::string l1(92, 'a'), l2(93, 'b'), l3(93, 'c');
    struct Cas {
        std::string note;
        std::optional<std::string> attendue;
    };
    const Cas cas[] = {
        {"  un \r\n\r\n  deux\r\n \t \r\n trois  ", "un\ndeux\ntrois"},
        {"un\ndeux\ntrois\nquatre", std::nullopt},
        {"mot\tcollé", "motcollé"},
        {"a\rb", "ab"},
        {l1 + "\n" + l2 + "\n" + l3, l1 + "\n" + l2 + "\n" + l3},  // 280 characters, the LF included
        {l1 + "\n" + l2 + "\n" + l3 + "d", std::nullopt},
        {std::string(280, 'e') , std::string(280, 'e')},
        {" \n\t\n ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(coeur::transferts::normaliser_note_transfert(c.note), c.attendue) << c.note;
}

// A destination must be a SIP address at the station's own host whose number is in the directory.
// The bare "202" is refused although that station exists.
TEST(NotesTransfert, DestinataireDuCabinet) {
    BancNotes banc;
    EXPECT_EQ(coeur::transferts::trouver_poste_destinataire(*banc.coeur, "sip:202@pbx.example"), "202");
    EXPECT_FALSE(coeur::transferts::trouver_poste_destinataire(*banc.coeur, "sip:202@autre.example"));
    EXPECT_FALSE(coeur::transferts::trouver_poste_destinataire(*banc.coeur, "sip:203@pbx.example"));
    EXPECT_FALSE(coeur::transferts::trouver_poste_destinataire(*banc.coeur, "202"));
}

// A note that goes through leaves no message on the page. A refusal is reported there, in words
// chosen by the status and then by the "motif".
TEST(NotesTransfert, EnvoiEtRefus) {
    BancNotes banc;
    envoyer_note_transfert(banc.coeur, "202", "Rappeler\nMme B.");
    const auto notes = banc.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["cible"], "202");
    EXPECT_EQ(notes[0]["note"], "Rappeler\nMme B.");
    EXPECT_EQ(notes[0]["idClient"].get<std::string>().size(), 32u);
    EXPECT_TRUE(banc.pont->messages().empty());

    struct Cas {
        int statut;
        std::string corps;
        std::string attendu;
    };
    // An unknown "motif" falls back on the general translation of the error, so that expected text
    // is computed instead of written out.
    const Cas cas[] = {
        {400, "{}", "Note non jointe : texte ou destinataire refusé par le standard (280 caractères, 3 lignes, vers un "
                    "poste du cabinet)."},
        {409, R"({"motif":"sante_sans_hds"})", "Note non jointe : un établissement de santé ne garde aucune note tant "
                                               "que l'hébergement des données de santé n'est pas en service."},
        {409, R"({"motif":"aucun_appel"})", "Note non jointe : aucun appel du standard en cours sur ce poste."},
        {409, R"({"motif":"autre"})", "Note non jointe : " + cs::traduire_erreur_standard(409, R"({"motif":"autre"})").texte},
    };
    for (const auto& c : cas) {
        banc.standard.incident({{"chemin", "/postes/transferts/note"}, {"statut", c.statut}, {"corps", c.corps}});
        envoyer_note_transfert(banc.coeur, "202", "n");
        ASSERT_FALSE(banc.pont->messages().empty());
        EXPECT_EQ(banc.pont->messages().back(), c.attendu);
    }
}

// The three calls separate the conditions: a-1 is in progress through the switchboard, a-2 does
// not go through it and a-3 still rings. The results for a-1 and a-2 are ignored, because what
// counts there is how many notes the switchboard has received.
TEST(NotesTransfert, TransfertAveugleAvecNote) {
    BancNotes banc;
    banc.appel("a-1", "m-1", true, coeur::appel::SensAppel::Entrant, coeur::appel::PhaseAppel::EnCours);
    banc.appel("a-2", "m-2", false, coeur::appel::SensAppel::Entrant, coeur::appel::PhaseAppel::EnCours);
    banc.appel("a-3", "m-3", true, coeur::appel::SensAppel::Entrant, coeur::appel::PhaseAppel::Sonne);
    // The note first, then the transfer, whatever the transfer's own outcome.
    (void)transfert_aveugle(banc.coeur, "a-1", "sip:202@pbx.example", "  Pour vous  ");
    ASSERT_EQ(banc.notes().size(), 1u);
    EXPECT_EQ(banc.notes()[0]["note"], "Pour vous");
    // Not through the switchboard, or not a station of this office: the note is dropped.
    (void)transfert_aveugle(banc.coeur, "a-2", "sip:202@pbx.example", "x");
    (void)transfert_aveugle(banc.coeur, "a-1", "sip:202@autre.example", "x");
    EXPECT_EQ(banc.notes().size(), 1u);
    // A ringing call is refused after its note went.
    EXPECT_EQ(transfert_aveugle(banc.coeur, "a-3", "sip:202@pbx.example", "y").erreur(), coeur::transferts::SONNE_ENCORE);
    EXPECT_EQ(banc.notes().size(), 2u);
}

// The note kept at the start of an attended transfer goes at its completion only to the station
// the transfer was prepared for, and only through the switchboard; it is used up either way.
TEST(NotesTransfert, NoteDuTransfertAssistePourLaCiblePreparee) {
    struct Cas {
        std::string libelle;
        std::string cible;  // of the prepared transfer
        bool via_standard, par_moteur, envoyee;
    };
    // The kept note is addressed to 202 in each case. The second case prepares a transfer to 203,
    // so the note no longer fits its target. The last two have the right target but fail on who
    // conducts the transfer or on the path of the call.
    const Cas cas[] = {
        {"the prepared station", "sip:202@pbx.example", true, false, true},
        {"cancelled, then another station without a note", "sip:203@pbx.example", true, false, false},
        {"engine-conducted", "sip:202@pbx.example", true, true, false},
        {"not through the switchboard", "sip:202@pbx.example", false, false, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.libelle);
        BancNotes banc;
        banc.appel("a-1", "m-1", c.via_standard, coeur::appel::SensAppel::Entrant, coeur::appel::PhaseAppel::Transfert);
        {
            // The inner block frees verrou before finir_transfert_assiste works on the same state.
            std::lock_guard verrou(banc.coeur->verrou);
            banc.coeur->etat.appels[0].transfertPrepare =
                coeur::appel::TransfertPrepare{c.cible, std::nullopt, {}, c.par_moteur, false};
            banc.coeur->etat.lien.notes_transfert["a-1"] = {"202", "Pour Box 2"};
        }
        // No consultation leg here: the completion itself is refused, after the note's turn.
        EXPECT_EQ(coeur::transferts::finir_transfert_assiste(banc.coeur, "a-1").erreur(), "Le collègue n'a pas encore été appelé.");
        const auto notes = banc.notes();
        // The size is tested first, so notes[0] is read only when a note is there.
        EXPECT_EQ(notes.is_array() && notes.size() == 1 && notes[0]["cible"] == "202", c.envoyee) << notes.dump();
        // The kept note leaves the map in the first two cases, sent or not. For the
        // engine-conducted transfer and the call outside the switchboard it stays there.
        EXPECT_EQ(banc.coeur->etat.lien.notes_transfert.empty(), !c.par_moteur && c.via_standard);
    }
}

// The switchboard's note names its call by idMoteur, and an outgoing call with that id does not
// take it. lire_note_transfert asks a second time when the first answer gives nothing to attach,
// be it a 404 or a note without a matching call.
TEST(NotesTransfert, LectureDeLaNoteQuiSonne) {
    BancNotes banc;
    banc.appel("sortant", "leg-1", true, coeur::appel::SensAppel::Sortant, coeur::appel::PhaseAppel::EnCours);
    banc.appel("entrant", "leg-2", true, coeur::appel::SensAppel::Entrant, coeur::appel::PhaseAppel::Sonne);

    // Only an outgoing call matches: no note, and a second query.
    banc.standard.commander({{"commande", "donnee"}, {"nom", "note_sonnerie"},
                             {"valeur", {{"appel", "leg-1"}, {"texte", "x"}, {"de", "202"}}}});
    lire_note_transfert(banc.coeur);
    EXPECT_FALSE(banc.note_de("sortant"));
    EXPECT_EQ(banc.standard.commander({{"commande", "lire"}, {"nom", "sonneries"}}), 2);

    // First 404, then the note: "libelleDe" preferred to "de".
    banc.standard.incident({{"chemin", "/postes/sonnerie"}, {"statut", 404}, {"corps", "{}"}});
    banc.standard.commander({{"commande", "donnee"}, {"nom", "note_sonnerie"},
                             {"valeur", {{"appel", "leg-2"}, {"texte", " Dossier B "}, {"de", "202"}, {"libelleDe", "Box 2"}}}});
    lire_note_transfert(banc.coeur);
    EXPECT_EQ(banc.note_de("entrant"), (coeur::appel::NoteTransfert{" Dossier B ", "Box 2"}));

    // The array form, without a label.
    banc.standard.commander({{"commande", "donnee"}, {"nom", "note_sonnerie"}, {"valeur", {"leg-2", "Autre", "203", ""}}});
    // The four strings are read by position as call, text, sender and label. The empty label falls
    // back to the sender "203", and this note replaces the one already on the call.
    lire_note_transfert(banc.coeur);
    EXPECT_EQ(banc.note_de("entrant"), (coeur::appel::NoteTransfert{"Autre", "203"}));
    // An object with a number for the call and no text is not read as a note.
    EXPECT_FALSE(lire_note_transferee(Json{{"appel", 1}}));
}

}  // namespace
}  // namespace quorlin::standard::notes_transfert
