/*
 * Checks the snapshot of the core's state that the page receives, both its exact JSON and the
 * rules that decide what enters it. Most tests fill the state of a core by hand, build the
 * snapshot, and compare it with a stored document, with a second JSON writer, or field by field.
 * The core works on an in-memory vault, a bridge that records what is published and a clock held
 * at one instant, so the output does not vary between runs. The last tests turn to locking and
 * order: the vault is read outside the main lock, and two publishing threads must not make the
 * page go backwards.
 */
#include "coeur/etat_interface.hpp"

#include "coeur/pont.hpp"
#include "coffre/coffre.hpp"
#include "faux/attendu.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/horloge_faux.hpp"
#include "faux/pont_enregistreur.hpp"
#include "faux/sonde_verrou.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace quorlin::coeur::etat_interface {
namespace {

using namespace std::chrono;
using appel::PhaseAppel;
using commun::json::Valeur;
using commun::temps::Instant;

using faux::PontEnregistreur;

// Call times are offsets from this instant and the fixture's clock is set to it, so an age such as
// 1.9 s is exact and the stored documents stay valid whatever the day.
const Instant MAINTENANT = sys_days{2026y / 12 / 14} + 8h;

// The vault and the bridge are shared with the core: a test keeps its own handle on them, to
// prepare the one before a snapshot and read the other afterwards.
struct Banc : ::testing::Test {
    std::shared_ptr<faux::CoffreMemoire> coffre = std::make_shared<faux::CoffreMemoire>();
    std::shared_ptr<PontEnregistreur> pont = std::make_shared<PontEnregistreur>();
    coeur::Coeur coeur;

    Banc() {
        coeur.coffre = coffre;
        coeur.pont = pont;
        // The wall time goes in as a count of milliseconds since the epoch, hence the cast from
        // the coarser instant.
        coeur.horloge = std::make_unique<faux::HorlogeFaux>(
            0, duration_cast<milliseconds>(MAINTENANT.time_since_epoch()).count());
    }
    // Builds one view and writes it twice, so a difference can only come from the writers, not
    // from a state or clock that moved in between. The check is an EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    std::string texte() {
        const auto vue = construire_etat_interface(coeur);
        auto ecrit = serialiser_etat_interface(vue);
        // The command "etat" answers the same snapshot as a JSON value: both writings agree.
        EXPECT_EQ(commun::json::ecrire(commun::json::valeur(vue)), ecrit);
        return ecrit;
    }
    // Gives the state without taking the core's lock, which holds as long as a single thread
    // touches it; the test with two threads locks for itself.
    coeur::EtatCoeur& etat() { return coeur.etat; }
};

// Creates the call the way the core does, then replaces its id with a fixed one so that the
// expected documents can name it. The reference points to the call kept in the state; callers
// finish with it before they add the next call, so nothing depends on it outliving a change of the
// list.
coeur::Appel& ajouter_appel(coeur::EtatCoeur& etat, std::string id, bool sortant, std::string uri,
                            std::optional<std::string> nom = std::nullopt) {
    // The call begins 90 s before now, which leaves room for the pick-ups set 60 s and 30 s before
    // now by the tests.
    auto& a = appel::creer_appel(etat, sortant, uri, std::nullopt, std::move(nom), MAINTENANT - 90s);
    a.id = std::move(id);
    return a;
}

// The state is left as constructed, so this document pins the defaults: changing the default of a
// published field shows here first.
TEST_F(Banc, SansCompte) {
    faux::verifier_attendu("coeur/attendu/etat-sans-compte.json", texte());
}

// Four calls go in: one ringing, one under way with most of its details filled, and two finished
// 1.9 s and 2 s ago. The trail of two seconds keeps the first finished call and drops the second,
// a rule that TraineDeDeuxSecondes checks on its own.
TEST_F(Banc, DeuxAppelsEtLeurTraine) {
    etat().inscription_etat = coeur::EtatInscription::Inscrit;
    etat().inscription_identite = "marie@perso.example";
    etat().compte_sip_configure = true;
    etat().compte_sip_identite = "marie@perso.example";
    etat().compte_sip_serveur = "perso.example";

    // The address carries a display name, parameters after the host and an escaped space in one of
    // them, so the expected document shows what becomes of each when a call is created from it.
    ajouter_appel(etat(), "appel-sonne", false,
                  "\"Jean\" <sip:0692123456@pbx.example;agence=Saint%20Denis;organisation=Hoarau;appel=c-1;source=nox>",
                  "Jean");
    auto& en_cours = ajouter_appel(etat(), "appel-en-cours", true, "sip:0262445566@pbx.example");
    en_cours.phase = PhaseAppel::EnCours;
    // The pick-up time is stored as RFC 3339 text, while the end of a call further down is an
    // instant that can be subtracted from now.
    en_cours.decrocheLe = appel::horodater_rfc3339(MAINTENANT - 60s);
    en_cours.mesures = appel::Mesures{0.5, 12.25, 80};
    en_cours.qualite = appel::QualiteAppel::Bonne;
    en_cours.muet = true;
    en_cours.chiffre = true;
    en_cours.viaStandard = true;
    en_cours.identification = appel::EtatIdentification::Trouve;
    en_cours.sourceNom = appel::SourceNom::Velmorand;
    en_cours.nom = "Paul Grondin";
    // Built in a lambda so that just the named fields are set and the others keep their defaults;
    // the contracts are free JSON values, passed on with their nested type.
    en_cours.client = [] {
        appel::ClientAppelant v;
        v.nom = "Grondin";
        v.prenom = "Paul";
        v.contrats = {Valeur{{"type", {{"code", "AUTO"}, {"libelle", "Auto"}}}, {"compagnie", "Alpha"}}};
        v.url = "https://velmorand.example/c/7";
        return v;
    }();
    en_cours.noteTransfert = appel::NoteTransfert{"Rappeler demain", "Accueil"};
    auto& recent = ajouter_appel(etat(), "fini-recent", false, "sip:101@pbx.example");
    recent.phase = PhaseAppel::Termine;
    recent.fin = MAINTENANT - 1900ms;
    auto& ancien = ajouter_appel(etat(), "fini-ancien", false, "sip:102@pbx.example");
    ancien.phase = PhaseAppel::Termine;
    // Exactly two seconds is already too old: the limit is exclusive, so this call must be absent
    // from the document.
    ancien.fin = MAINTENANT - 2s;

    faux::verifier_attendu("coeur/attendu/etat-deux-appels.json", texte());
}

// Fills the parts of the state that the calls do not touch: switchboard, directory, presence,
// recipients, devices, history and counters. One document then covers how they combine.
TEST_F(Banc, AnnuaireReglagesEtCompteurs) {
    // The password goes into the vault, not into the settings. The snapshot shows a mask when the
    // vault holds one, as MotDePasseTurnMasque details.
    coffre->poser(coffre::coffre::entrees::TURN_MOT_DE_PASSE, "x");
    auto& e = etat();
    e.adresse_standard = "sip:201@pbx.example;transport=tls";
    e.aor_standard = e.adresse_standard;
    // Designated initialisers must follow the order in which the members are declared, here and in
    // the nested card; moving a member in the struct means moving it here too.
    e.standard = coeur::StatutStandard{.identite = "201@pbx.example",
                                       .detail = "Inscription refusée",
                                       .fiche = coffre::enregistrements::FichePoste{.cabinet = "Cabinet Hoarau",
                                                                                    .libelle = "Accueil",
                                                                                    .nomTransfert = "Accueil",
                                                                                    .agences = {"Nord"},
                                                                                    .cabinets = {"Cabinet Hoarau"},
                                                                                    .transfertsSeulement = std::nullopt,
                                                                                    .mobile = false},
                                       .configure = true,
                                       .chiffre = true,
                                       .etat = coeur::EtatInscription::Echec};

    standard::modeles::annuaire::AnnuairePostes annuaire;
    annuaire.version = "v42";
    standard::modeles::annuaire::CabinetAnnuaire hoarau;
    hoarau.cabinet = "Cabinet Hoarau";
    hoarau.organisation = "hoarau";
    hoarau.nox = "nox-hoarau";
    standard::modeles::annuaire::PosteAnnuaire accueil;
    accueil.nom = "Accueil";
    accueil.cible = "101";
    accueil.joignable = true;
    hoarau.postes = {accueil};
    // Member, station, presence entry and occupant all refer to 101, so the document covers the
    // places where these sources meet on one extension.
    hoarau.membres = {standard::modeles::annuaire::MembreAnnuaire{"m1", "Marie", "101", true}};
    // This second cabinet has neither stations nor members, which checks that an empty one is
    // written as well.
    standard::modeles::annuaire::CabinetAnnuaire payet;
    payet.cabinet = "Cabinet Payet";
    payet.enregistrement = standard::modeles::annuaire::PolitiqueEnregistrement::Jamais;
    annuaire.cabinets = {hoarau, payet};
    annuaire.sortie.parDefaut = "l1";
    annuaire.sortie.lignes = {[] { standard::modeles::annuaire::LigneSortante v; v.etablissement = "l1"; v.agence = "Nord"; v.cabinet = "Cabinet Hoarau"; return v; }()};
    annuaire.avertissements = {"Ligne saturée"};
    annuaire.stun = "stun:relais.example";
    e.lien.annuaire = annuaire;
    e.lien.presence.emplace();
    e.lien.presence->postes.push_back([] { coeur::PresencePoste v; v.id = "101"; v.etat = "en_appel"; v.libelleEtat = "En ligne"; return v; }());
    e.lien.occupant = [] { coeur::OccupantPoste v; v.partage = true; v.poste = "101"; v.personne = coeur::ReferenceOccupant{"o1", "Lucie"}; return v; }();
    e.lien.messages_nouveaux = 3;
    e.lien.messagerie_disponible = true;

    coffre::reglages::Destinataire doublon;
    doublon.nom = "Accueil (mes contacts)";
    doublon.numero = "sip:101@pbx.example";
    coffre::reglages::Destinataire propre;
    propre.nom = "Garage";
    propre.numero = "0262112233";
    propre.genre = coffre::reglages::GenreDestinataire::Contact;
    e.reglages.annuaireTransfert = {doublon, propre};
    coffre::reglages::Destinataire conseiller;
    conseiller.nom = "Conseiller";
    conseiller.numero = "0692000000";
    e.destinataires_velmorand = {conseiller};

    // The chosen microphone is not in the list below while the chosen speaker is, so one choice
    // counts as missing and the other does not.
    e.reglages.peripheriques.micro = "micro-absent";
    e.reglages.peripheriques.hautParleur = "hp-1";
    e.peripheriques.micros = {{"micro-1", "Micro USB", true}};
    e.peripheriques.hautParleurs = {{"hp-1", "Haut-parleurs", true}};

    historique::LigneHistorique manque_non_vu;
    manque_non_vu.manque = true;
    manque_non_vu.vu = false;
    historique::LigneHistorique manque_vu;
    manque_vu.manque = true;
    // The unseen missed line goes in twice, beside a missed line that keeps the default of vu and
    // a line with neither set. The list has 4 lines, so a counter that merely took its length
    // would show.
    e.historique = {manque_non_vu, manque_vu, historique::LigneHistorique{}, manque_non_vu};
    e.revision_historique = 12;

    e.velmorand_appaire = true;
    e.velmorand.velmorand_cabinet = "Cabinet Hoarau";
    e.velmorand.velmorand_origine = "https://velmorand.example";
    e.velmorand_actif = true;
    // The sizes differ on purpose of the check: 2 queued events against 3 uploads, one of them
    // accepted, so counters taken from the wrong list would not match.
    e.file_evenements.resize(2);
    e.televersements.resize(3);
    e.televersements[1].accepte = true;
    // This key sits on the core itself, next to the state rather than in it, so a snapshot needs
    // more than the state to be complete.
    coeur.cle_identification.valeur = "cle";
    e.confort_detail = "Réglages envoyés";
    e.simule = true;
    e.ne_pas_deranger = true;

    faux::verifier_attendu("coeur/attendu/etat-annuaire.json", texte());
}

// The snapshot written straight to text is the very document the value writer gives, for a
// state that reaches every part of it: calls in each phase, accounts, the directory with
// presence, settings away from their defaults, history counters, and texts that need escaping.
TEST_F(Banc, EtatRicheEcritCommeLArbre) {
    auto& e = etat();
    e.inscription_etat = coeur::EtatInscription::Echec;
    e.inscription_detail = "Refus \"403\"\tdu serveur";
    e.inscription_identite = "marie@perso.example";
    e.compte_sip_configure = true;
    e.compte_sip_identite = "marie@perso.example";
    e.compte_sip_serveur = "perso.example";
    e.adresse_standard = "sip:201@pbx.example";
    e.standard = coeur::StatutStandard{.identite = "201@pbx.example",
                                       .detail = std::nullopt,
                                       .fiche = std::nullopt,
                                       .configure = true,
                                       .chiffre = false,
                                       .etat = coeur::EtatInscription::Inscrit};

    standard::modeles::annuaire::AnnuairePostes annuaire;
    standard::modeles::annuaire::CabinetAnnuaire cabinet;
    cabinet.cabinet = "Cabinet \"Hoarau\" & fils";
    cabinet.organisation = "hoarau";
    // Each name strains the text writer in its own way: accents, a raw newline, a control
    // character, a byte that is not valid UTF-8, a backslash. The space after \xff also ends the
    // hex escape, which would otherwise take in any hex digit that followed.
    const std::string noms[] = {"Zoé", "émile", "Line\nbreak", "Ctrl\x01", "Mauvais \xff octet", "\\Barre"};
    for (std::size_t i = 0; i < std::size(noms); ++i) {
        standard::modeles::annuaire::PosteAnnuaire poste;
        poste.nom = "Poste " + noms[i];
        poste.cible = std::to_string(101 + i);
        poste.agences = {"Nord", "Sud · Est"};
        // The station's flag and the member's flag below follow different periods, so the four
        // pairs occur: i = 0 gives true and false, 1 gives false and true, 2 both true, 3 both
        // false.
        poste.joignable = i % 2 == 0;
        cabinet.postes.push_back(poste);
        cabinet.membres.push_back({"m" + std::to_string(i), noms[i], poste.cible, i % 3 != 0});
    }
    annuaire.cabinets = {cabinet};
    e.lien.annuaire = annuaire;
    e.lien.presence.emplace();
    e.lien.presence->postes.push_back([] {
        coeur::PresencePoste v;
        // 102 is the target of the second station, i = 1, so the presence applies to one station
        // and one member and leaves the others without any.
        v.id = "102";
        v.etat = "hors_ligne";
        v.libelleEtat = "Absent jusqu'à 14 h";
        return v;
    }());

    const PhaseAppel phases[] = {PhaseAppel::Sonne,     PhaseAppel::Numerotation, PhaseAppel::EnCours,
                                 PhaseAppel::Attente,   PhaseAppel::Transfert,    PhaseAppel::Termine};
    // The position of a phase also picks the caller's name from noms, so noms needs at least as
    // many entries as phases; both have six. The checks at the end use the same positions: call 2
    // has the newline and call 4 the invalid byte.
    for (std::size_t i = 0; i < std::size(phases); ++i) {
        auto& a = ajouter_appel(etat(), "appel-" + std::to_string(i), i % 2 == 1,
                                "sip:06921234" + std::to_string(10 + i) + "@pbx.example", noms[i]);
        a.phase = phases[i];
        // A ringing or dialling call has not been picked up, so it gets no pick-up time and no
        // measures; the finished call keeps those it had.
        if (phases[i] != PhaseAppel::Sonne && phases[i] != PhaseAppel::Numerotation) {
            a.decrocheLe = appel::horodater_rfc3339(MAINTENANT - 30s);
            // 0.125 is exact in binary, and 1e-7 is small enough that number writers tend to use
            // an exponent, a place where two of them can easily differ.
            a.mesures = appel::Mesures{0.125, 1e-7, 3};
            a.qualite = appel::QualiteAppel::Mauvaise;
        }
        if (phases[i] == PhaseAppel::Transfert) {
            a.transfertVers = "sip:102@pbx.example";
            a.noteTransfert = appel::NoteTransfert{"Rappeler \"demain\"\r\n", "Accueil"};
        }
        // One second is inside the two-second trail, so the finished call still appears and the
        // six phases can be read back.
        if (phases[i] == PhaseAppel::Termine) a.fin = MAINTENANT - 1s;
    }

    e.reglages.favoris = {{"Mère \"maison\"", "0262000000"}, {"Bureau", "101"}};
    e.reglages.gainMicro = -6;
    e.reglages.volumeSonnerie = 100;
    e.reglages.nePasDerangerJusqua = MAINTENANT + 1h;
    // U+2028 may stand unescaped in JSON but was long a line break in JavaScript source, so
    // writers do not all treat it alike.
    e.reglages.presenceNote = "En réunion\u2028jusqu'à midi";
    e.reglages.heuresCalmes.actif = true;
    e.reglages.ligneSortante = "l1";
    e.historique.resize(5);
    e.historique[2].manque = true;
    e.revision_historique = 7;

    // texte() compares the bytes with the value writer's; the documents are compared too, and a
    // few members read back.
    const auto ecrit = texte();
    const auto lu = commun::json::analyser(ecrit);
    const auto ancien = commun::json::analyser(commun::json::ecrire(commun::json::valeur(construire_etat_interface(coeur))));
    ASSERT_TRUE(lu && ancien);
    EXPECT_EQ(*lu, *ancien);
    std::vector<std::string> vues;
    for (const auto& a : (*lu)["appels"]) vues.push_back(a["phase"].get<std::string>());
    // The phases come back in the order the calls were added, each under its published name; the
    // finished one is there thanks to its recent end.
    EXPECT_EQ(vues, (std::vector<std::string>{"sonne", "numerotation", "en_cours", "attente", "transfert", "termine"}));
    EXPECT_EQ((*lu)["annuaire"]["membres"].size(), std::size(noms));
    EXPECT_EQ((*lu)["appels"][2]["nom"], "Line\nbreak");
    EXPECT_EQ((*lu)["appels"][4]["nom"], "Mauvais \xEF\xBF\xBD octet") << "l'octet invalide devient U+FFFD";
}

// Passes the instant straight to vues_appels, so the limit can be tested to the millisecond
// without a clock or a fixture.
TEST(VuesAppels, TraineDeDeuxSecondes) {
    coeur::EtatCoeur etat;
    struct Cas {
        std::string nom;
        std::optional<Instant> fin;
        bool visible;
    };
    // 1.999 s is still visible and 2 s is not. An end 5 s ahead, as can happen when the wall clock
    // is set back, does not count as older than the limit, so the call stays.
    const Cas cas[] = {
        {"ouvert", std::nullopt, true},
        {"fini depuis 1,999 s", MAINTENANT - 1999ms, true},
        {"fini depuis 2 s", MAINTENANT - 2s, false},
        {"fini dans le futur", MAINTENANT + 5s, true},
    };
    for (const auto& c : cas) {
        auto& a = appel::creer_appel(etat, false, "sip:1@h", std::nullopt, std::nullopt, MAINTENANT);
        a.id = c.nom;
        a.fin = c.fin;
    }
    std::vector<std::string> vus;
    for (const auto& v : vues_appels(etat.appels, MAINTENANT)) vus.push_back(v.id);
    EXPECT_EQ(vus, (std::vector<std::string>{"ouvert", "fini depuis 1,999 s", "fini dans le futur"}));
}

TEST(Peripheriques, Manquants) {
    moteur::peripheriques::PeripheriquesAudio liste;
    liste.micros = {{"m1", "Micro", true}};
    liste.hautParleurs = {{"h1", "HP", true}};
    struct Cas {
        std::string nom;
        coffre::reglages::ChoixPeripheriques choix;
        bool listes_vides;
        std::vector<std::string> attendu;
    };
    // Spaces around an identifier are ignored, so " m1 " finds m1. A blank or absent choice asks
    // for no device and cannot be missing. The ringer is looked up among the speakers: m1 exists,
    // but as a microphone, so it is reported. With empty lists nothing is reported, whatever was
    // chosen.
    const Cas cas[] = {
        {"tous présents", {" m1 ", "h1", "h1"}, false, {}},
        {"trois absents", {"x", "y", "z"}, false, {"micro", "hautParleur", "sonnerie"}},
        {"blancs et rien", {"   ", std::nullopt, "m1"}, false, {"sonnerie"}},
        {"listes vides", {"x", "y", "z"}, true, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(peripheriques_manquants(c.choix, c.listes_vides ? moteur::peripheriques::PeripheriquesAudio{} : liste),
                  c.attendu);
    }
}

TEST_F(Banc, DestinatairesDedoublonnesEtBornes) {
    for (int i = 0; i < 250; ++i) {
        coffre::reglages::Destinataire d;
        d.nom = std::string("D").append(std::to_string(i));
        // Numbers run from 1000 to 1239, then i = 240 to 249 give 1000 to 1009 again. The first
        // 120 entries go to the Velmorand list and the other 130 to the user's own, so each repeat
        // sits in a different list from its first use.
        d.numero = std::to_string(1000 + i % 240);  // ten repeats among the 250
        (i < 120 ? etat().destinataires_velmorand : etat().reglages.annuaireTransfert).push_back(d);
    }
    const auto vue = construire_etat_interface(coeur);
    ASSERT_EQ(vue.annuaire.destinataires.size(), DESTINATAIRES_MAX);
    // The Velmorand recipients come first, D0 to D119, and the user's own follow from D120, each
    // list in its own order. The cut therefore falls on the end of the user's list.
    EXPECT_EQ(vue.annuaire.destinataires[119].nom, "D119");
    EXPECT_EQ(vue.annuaire.destinataires[120].nom, "D120");
    EXPECT_EQ(vue.annuaire.destinataires[199].nom, "D199");
    // The two flags tell which sources are present: Velmorand recipients were given, but no
    // switchboard directory was set.
    EXPECT_TRUE(vue.annuaire.velmorand);
    EXPECT_FALSE(vue.annuaire.standard);
}

TEST_F(Banc, MotDePasseTurnMasque) {
    struct Cas {
        std::string nom;
        std::optional<std::string> coffre;
        bool panne;
        std::string reseau;
    };
    // Without a usable password the member is left out altogether, not written as empty text or
    // null.
    const std::string sans = R"({"stun":"","turn":"","turnUtilisateur":"","ice":false,"keepalive":0})";
    // The mask has eight dots for a password of forty letters, so it does not give away the
    // length. An empty password, an absent one and a vault that fails to answer look the same to
    // the page.
    const Cas cas[] = {
        {"long", std::string(40, 'p'), false,
         R"({"stun":"","turn":"","turnUtilisateur":"","turnMotDePasse":"••••••••","ice":false,"keepalive":0})"},
        {"vide", std::string(), false, sans},
        {"absent", std::nullopt, false, sans},
        {"coffre en panne", std::string("p"), true, sans},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // One vault serves the cases in turn, so the absent case has to erase what an earlier one
        // stored, and the failure is set or lifted each time.
        if (c.coffre) coffre->poser(coffre::coffre::entrees::TURN_MOT_DE_PASSE, *c.coffre);
        else (void)coffre->effacer(coffre::coffre::entrees::TURN_MOT_DE_PASSE);
        coffre->echouer_lecture(c.panne ? std::optional<std::string>("panne") : std::nullopt);
        // Planted in the settings in each round to show that the snapshot takes no account of it:
        // the vault alone decides whether a mask appears.
        etat().reglages.reseau.turnMotDePasse = "jamais-montre";
        const auto vue = commun::json::analyser(serialiser_etat_interface(construire_etat_interface(coeur)));
        ASSERT_TRUE(vue);
        // Compared as text, so the order of the members counts as well as their values.
        EXPECT_EQ(commun::json::ecrire((*vue)["reglages"]["reseau"]), c.reseau);
    }
}

// The directory's part is worked out once and kept: any change of the directory, the presence
// feed or the switchboard address shows in the next snapshot all the same.
TEST_F(Banc, LaPartieAnnuaireGardeeSuitLesChangements) {
    etat().adresse_standard = "sip:201@pbx.example";
    standard::modeles::annuaire::AnnuairePostes annuaire;
    standard::modeles::annuaire::CabinetAnnuaire cabinet;
    cabinet.cabinet = "Cabinet Hoarau";
    for (const auto* nom : {"Marie", "Paul"}) {
        standard::modeles::annuaire::PosteAnnuaire poste;
        poste.nom = std::string("Poste ") + nom;
        poste.cible = nom[0] == 'M' ? "101" : "102";
        poste.joignable = true;
        cabinet.postes.push_back(poste);
        cabinet.membres.push_back({std::string("m-") + nom, nom, poste.cible, true});
    }
    annuaire.cabinets = {cabinet};
    etat().lien.annuaire = annuaire;

    struct Cas {
        std::string nom;
        std::function<void(coeur::EtatCoeur&)> changer;
    };
    // The changes add up on one state, so their order matters. The first two edit the directory in
    // place, without replacing the object, which a check on its address alone would miss. Removing
    // the directory comes last because those edits need it.
    const Cas cas[] = {
        {"membre renommé sur place", [](auto& e) { e.lien.annuaire->cabinets[0].membres[0].nom = "Zoé"; }},
        {"poste renommé sur place", [](auto& e) { e.lien.annuaire->cabinets[0].postes[1].nom = "Accueil"; }},
        {"présence hors ligne",
         [](auto& e) {
             e.lien.presence.emplace();
             e.lien.presence->postes.push_back([] { coeur::PresencePoste v; v.id = "102"; v.etat = "hors_ligne"; return v; }());
         }},
        {"autre domaine", [](auto& e) { e.adresse_standard = "sip:201@autre.example"; }},
        {"annuaire retiré", [](auto& e) { e.lien.annuaire.reset(); }},
    };
    // Reads the two lists back from the snapshot's text; they are then held against a fresh
    // calculation from the same state.
    const auto attendu = [&] {
        auto vue = commun::json::analyser(texte());
        EXPECT_TRUE(vue);
        return std::pair{(*vue)["annuaire"]["membres"], (*vue)["annuaire"]["destinataires"]};
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        (void)texte();
        // A snapshot was taken just before, so whatever is kept matches the old state at the
        // moment of the change. Without that first snapshot there would be nothing stale to
        // detect.
        c.changer(etat());
        const auto [membres, destinataires] = attendu();
        EXPECT_EQ(membres, commun::json::valeur(vues_annuaire::membres_annuaire(etat())));
        EXPECT_EQ(destinataires, commun::json::valeur(vues_annuaire::destinataires_standard(etat())));
    }
}

// The vault may wait for seconds on a silent keyring: a snapshot reaches it without the main lock.
TEST_F(Banc, CoffreLuHorsDuVerrouPrincipal) {
    coffre->poser(coffre::coffre::entrees::TURN_MOT_DE_PASSE, "secret");
    int appels = 0, sous_verrou = 0;
    // Installed after the password is stored, so that the count covers the snapshot's own accesses
    // and not the preparation.
    coffre->avant_chaque_appel([&] {
        ++appels;
        if (!faux::verrou_libre(coeur.verrou)) ++sous_verrou;
    });
    const auto vue = construire_etat_interface(coeur);
    EXPECT_EQ(vue.reglages.reseau.turnMotDePasse, MASQUE_MOT_DE_PASSE);
    // Guards the next check: if the vault were not consulted at all, zero accesses under the lock
    // would prove nothing.
    EXPECT_GT(appels, 0);
    EXPECT_EQ(sous_verrou, 0);
}

// Two threads change the state and publish at once: the page must end on the newest state and
// never see an older one after a newer one.
TEST_F(Banc, PublicationsConcurrentesDansLOrdre) {
    constexpr int PAR_FIL = 300;
    const auto publier = [this] {
        for (int i = 0; i < PAR_FIL; ++i) {
            {
                // The lock is released before publishing, which lets the threads overlap: one may
                // set revision 5, the other set 6 and publish, and the first publish only then.
                // That late publication must not send revision 5.
                std::lock_guard verrou(coeur.verrou);
                ++coeur.etat.revision_historique;
            }
            publier_etat(coeur);
        }
    };
    std::thread a(publier), b(publier);
    a.join();
    b.join();
    const auto etats = pont->etats();
    ASSERT_FALSE(etats.empty());
    std::uint64_t precedente = 0;
    for (const auto& e : etats) {
        const auto revision = e["revisionHistorique"].get<std::uint64_t>();
        // Equal revisions are allowed: when both threads change the state before either publishes,
        // the two publications can carry the same newest revision. Going down is what the page
        // must not see.
        ASSERT_GE(revision, precedente);
        precedente = revision;
    }
    // Two threads of 300 changes make 600. Each thread publishes after its last change, so the
    // final state must have reached the bridge.
    EXPECT_EQ(precedente, 2u * PAR_FIL);
}

}  // namespace
}  // namespace quorlin::coeur::etat_interface
