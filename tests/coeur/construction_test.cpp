/*
 * Builds a core with creer_coeur over a fake vault and a temporary data folder, then compares the
 * resulting state with what was stored there. The order matters in each test: vault entries and
 * files come first, because the start reads them, and the state, the vault and the disk are
 * inspected afterwards. Banc ties the folder and the vault together and can seal files under the
 * same local key that the core will find. The cases cover a first start, refused keys, damaged
 * files, cached accounts and directories, and a core without an office service.
 */
#include "coeur/construction.hpp"

#include "coeur/chiffrement.hpp"
#include "coeur/historique.hpp"
#include "coffre/comptes.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "velmorand/service_cabinet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace quorlin::coeur::construction {
namespace {

namespace fs = std::filesystem;
using coeur::EtatInscription;
using coffre::coffre::entrees::CLE_CHIFFREMENT_LOCALE;

// Binary mode keeps sealed bytes as they are. A file that cannot be opened reads as an empty
// string, so a check against expected content also fails when the file is gone.
std::string lire(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
// Replaces any earlier content but does not create the folder, so preparer_cle must have run
// first. The temporary stream closes at the end of the statement, which puts the text on disk
// before the core is built.
void ecrire(const fs::path& chemin, std::string_view texte) { std::ofstream(chemin, std::ios::binary) << texte; }

// The object form of the event queue, its list under "elements"; the two raw literals join into a
// single JSON text.
const std::string ELEMENT_FILE =
    R"({"elements": [{"idEvenement": "e1", "idAppel": "a1", "typeEvenement": "SONNE", "corps": "{}",)"
    R"( "tentatives": 0, "prochainEssai": 0}]})";
const std::string TELEVERSEMENT =
    R"([{"idAppel": "a1", "fichier": "f", "nomFichier": "n", "taille": 1, "empreinte": "00",)"
    R"( "idServeur": null, "tentatives": 0, "prochainEssai": 0, "accepte": false, "creeLe": 0}])";

// Members are initialised in declaration order, so racine must stay above dossier, whose path is
// taken from it. The vault is shared with the core, which lets a test look at its entries after
// the start.
struct Banc {
    faux::DossierTemporaire racine;
    std::shared_ptr<faux::CoffreMemoire> coffre = std::make_shared<faux::CoffreMemoire>();
    // Only a path at this point: the folder is left uncreated so that a first start can be seen to
    // make it.
    fs::path dossier = racine / "donnees";

    // Hands back the result unopened, for the tests that expect a refusal and read its message.
    commun::Resultat<std::shared_ptr<coeur::Coeur>> creer() {
        return creer_coeur({dossier, "/nulle/part/baresip", std::nullopt, std::make_shared<::quorlin::velmorand::service_cabinet::ServiceVelmorand>()}, coffre,
                           nullptr);
    }
    // Throws on a refused start, which GoogleTest reports as a failure of the running test; an
    // ASSERT macro cannot be used here because the function returns a value.
    std::shared_ptr<coeur::Coeur> creer_ou_echouer() {
        auto c = creer();
        if (!c) throw std::runtime_error(c.erreur());
        return *c;
    }
    // A local key of our own in the vault, and the folder, so that files can be sealed for it.
    commun::crypto::Octets preparer_cle() {
        // 32 bytes is the one length the start accepts: CleLocaleRefusee shows 31 and 33 being
        // turned down.
        auto cle = commun::crypto::octets_aleatoires(32);
        // The vault holds the key as base64 text, while the raw bytes go back to the caller for
        // sceller.
        coffre->poser(CLE_CHIFFREMENT_LOCALE, commun::base64::encoder_base64(cle));
        fs::create_directories(dossier);
        return cle;
    }
    // The key is a parameter rather than read from the vault, so a test can also seal a file under
    // a key the core does not have.
    void sceller(std::string_view nom, const commun::crypto::Octets& cle, std::string_view clair) {
        auto blob = coffre::fichier_local::chiffrer_local(cle, commun::crypto::octets_de(clair));
        ecrire(dossier / std::string(nom), std::string(blob.begin(), blob.end()));
    }
};

TEST(CreerCoeur, PremierDemarrage) {
    Banc banc;
    auto coeur = banc.creer_ou_echouer();
    EXPECT_TRUE(fs::is_directory(banc.dossier));
    const auto entrees = banc.coffre->entrees();
    ASSERT_TRUE(entrees.contains(std::string(CLE_CHIFFREMENT_LOCALE)));
    auto cle = commun::base64::decoder_base64(entrees.at(std::string(CLE_CHIFFREMENT_LOCALE)));
    ASSERT_TRUE(cle);
    EXPECT_EQ(cle->size(), 32u);
    // The four-iterator form compares lengths as well as bytes. The key in memory must be the
    // stored one, or files sealed during this run could not be opened at the next start.
    EXPECT_TRUE(std::equal(cle->begin(), cle->end(), coeur->cle_locale.begin(), coeur->cle_locale.end()));
    // Running on default settings does not by itself write a settings file.
    EXPECT_FALSE(fs::exists(banc.dossier / "reglages.json"));

    const auto& etat = coeur->etat;
    EXPECT_EQ(etat.reglages, coffre::reglages::reglages_par_defaut());
    EXPECT_TRUE(etat.historique.empty() && etat.file_evenements.empty() && etat.televersements.empty());
    EXPECT_EQ(etat.inscription_etat, EtatInscription::NonConfigure);
    EXPECT_EQ(etat.standard, coeur::StatutStandard{});
    EXPECT_FALSE(etat.adresse_standard || etat.aor_standard || etat.moteur);
    EXPECT_EQ(etat.generation_demarrage, 0u);
    EXPECT_EQ(coeur->fichier_historique.chemin, banc.dossier / "historique.qrp");
}

// An unusable stored key stops the start instead of giving way to a new one, under which the files
// already sealed could no longer be opened.
TEST(CreerCoeur, CleLocaleRefusee) {
    struct Cas {
        std::optional<std::string> stockee;
        bool panne_lecture;
        std::string attendu;
    };
    // The lengths 31 and 33 sit on either side of the required 32. Both decode properly, so they
    // must reach the size message and not the one for corrupt text.
    const Cas cas[] = {
        {"pas du base64 !", false, "clé locale corrompue"},
        {commun::base64::encoder_base64(std::string(31, 'k')), false, "clé locale de mauvaise taille"},
        {commun::base64::encoder_base64(std::string(33, 'k')), false, "clé locale de mauvaise taille"},
        {std::nullopt, true, std::string(faux::CoffreMemoire::ECHEC_LECTURE)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attendu);
        Banc banc;
        if (c.stockee) banc.coffre->poser(CLE_CHIFFREMENT_LOCALE, *c.stockee);
        // The vault is as empty as on a first start, but here the read itself fails. Taking that
        // for a missing key would create a new one, so the vault's own error has to come out.
        if (c.panne_lecture) banc.coffre->echouer_lecture();
        auto coeur = banc.creer();
        ASSERT_FALSE(coeur);
        EXPECT_EQ(coeur.erreur(), c.attendu);
    }
    // A key that cannot be stored stops the start as well, with the vault's words.
    Banc banc;
    // With no key stored, the start has to generate one and write it, and that write is what
    // fails.
    banc.coffre->echouer_ecriture();
    auto coeur = banc.creer();
    ASSERT_FALSE(coeur);
    EXPECT_EQ(coeur.erreur(), faux::CoffreMemoire::ECHEC_ECRITURE);
}

TEST(CreerCoeur, ReglagesMarqueEtMotDePasseTurn) {
    Banc banc;
    banc.preparer_cle();
    // Both startup flags are false: the start is expected to turn on demarrerAvecWindows and
    // record it through demarrageAutoImpose, in the same rewrite that takes the password out of
    // the file.
    ecrire(banc.dossier / "reglages.json",
           R"({"demarrerAvecWindows": false, "demarrageAutoImpose": false, "nePasDeranger": true,)"
           R"( "doubleAppel": false, "indicatif": "+33", "reseau": {"turnMotDePasse": "s3cret"}})");
    auto coeur = banc.creer_ou_echouer();
    EXPECT_EQ(banc.coffre->entrees().at("turn-mot-de-passe"), "s3cret");
    const auto fichier = lire(banc.dossier / "reglages.json");
    // Searches the raw text, so the password would be noticed under whatever key it had been left.
    EXPECT_EQ(fichier.find("s3cret"), std::string::npos);
    EXPECT_NE(fichier.find(R"("demarrageAutoImpose": true)"), std::string::npos);
    const auto& etat = coeur->etat;
    EXPECT_TRUE(etat.reglages.demarrerAvecWindows);
    EXPECT_TRUE(etat.reglages.reseau.turnMotDePasse.empty());
    // These three settings are also held directly in the state, outside etat.reglages, and must be
    // filled from the file at start.
    EXPECT_TRUE(etat.ne_pas_deranger);
    EXPECT_FALSE(etat.double_appel);
    EXPECT_EQ(etat.indicatif, "+33");
    EXPECT_EQ(etat.enregistrement_effectif, 1u);  // "jamais" by default

    // The vault refusing the password: it stays where it was, in memory and in the file.
    Banc refus;
    refus.preparer_cle();
    // demarrageAutoImpose is already true, so imposing the startup setting is no reason to touch
    // the file and the password is the only thing at stake.
    ecrire(refus.dossier / "reglages.json", R"({"demarrageAutoImpose": true, "reseau": {"turnMotDePasse": "s3cret"}})");
    // Set after preparer_cle: with the key already in the vault, the start does not need to write
    // one, and the refusal falls on the password alone. Without a key, the same failure would stop
    // the start.
    refus.coffre->echouer_ecriture();
    auto garde = refus.creer_ou_echouer();
    EXPECT_EQ(garde->etat.reglages.reseau.turnMotDePasse, "s3cret");
    EXPECT_NE(lire(refus.dossier / "reglages.json").find("s3cret"), std::string::npos);
}

// Every stored file read at start, damaged in each way a start can meet: the start never waits,
// never reads past a file's limit, and sets a copy aside without replacing the earlier one.
TEST(CreerCoeur, FichiersEndommagesAuDemarrage) {
    // Each damage stops the reading at a different stage: opening the seal, accepting the content,
    // checking the size, or recognising an ordinary file.
    enum class Degat { AutreCle, Contenu, TropGrand, Tube };
    // Past every stored file's limit; sparse, so it costs nothing to make.
    const std::uintmax_t trop = OCTETS_MAX_FILE + 1;
    struct Fichier {
        std::string nom;
        // Written only for AutreCle, where good content leaves the wrong key as the sole cause of
        // failure.
        std::string lisible;     // a readable content
        std::string mauvais;     // content its reader refuses
        bool chiffre;
    };
    const Fichier fichiers[] = {
        {"historique.qrp", "[]", R"({"lignes": []})", true},
        {"noms.qrp", R"({"entrees": {"+33612345678": {"nom": "Jo", "vu": 1}}})",
         R"({"entrees": {"+33612345678": {"nom": 3, "vu": 1}}})", true},
        {"file.qrp", ELEMENT_FILE, R"({"autre": []})", true},
        {"televersements.qrp", TELEVERSEMENT, "[] []", true},
        {"reglages.json", "{}", R"({"volumeSonnerie": 300})", false},
        {"chiffrement-standard.json", "[]", "[{}]", false},
    };
    const std::pair<Degat, const char*> degats[] = {
        {Degat::AutreCle, "autre clé"}, {Degat::Contenu, "contenu"}, {Degat::TropGrand, "trop grand"},
        {Degat::Tube, "tube"}};
    // A fresh bench for each pair keeps the cases apart. The four sealed files meet four damages
    // and the two plain ones three, which makes 22 starts.
    for (const auto& f : fichiers)
        for (const auto& [degat, libelle] : degats) {
            if (degat == Degat::AutreCle && !f.chiffre) continue;
            SCOPED_TRACE(f.nom + " : " + libelle);
            Banc banc;
            const auto cle = banc.preparer_cle();
            const fs::path chemin = banc.dossier / f.nom;
            // The stem drops the extension: "historique.qrp" gives "historique.illisible" for the
            // copy planted below and "historique-2.illisible" for the one the start may add.
            const fs::path souche = banc.dossier / fs::path(f.nom).stem();
            ecrire(souche.string() + ".illisible", "ancien");
            switch (degat) {
                case Degat::AutreCle: banc.sceller(f.nom, commun::crypto::octets_aleatoires(32), f.lisible); break;
                case Degat::Contenu:
                    if (f.chiffre) banc.sceller(f.nom, cle, f.mauvais);
                    else ecrire(chemin, f.mauvais);
                    break;
                case Degat::TropGrand:
                    // resize_file needs an existing file, hence the empty write first.
                    ecrire(chemin, "");
                    fs::resize_file(chemin, trop);
                    break;
                // Opening a pipe for reading normally blocks until a writer appears, and none does
                // here, so a start that opened it that way would hang the test.
                case Degat::Tube: ASSERT_EQ(::mkfifo(chemin.c_str(), 0600), 0); break;
            }
            auto coeur = banc.creer_ou_echouer();

            // A pipe is not read and stays, like a file that cannot be read; a record the reader
            // refuses stays in place. The settings leave whatever they cannot read untouched:
            // their first write keeps it beside.
            const bool mis_de_cote = f.nom != "reglages.json" &&
                                     (degat == Degat::TropGrand || (f.chiffre && degat != Degat::Tube));
            EXPECT_EQ(lire(souche.string() + ".illisible"), "ancien");
            // Setting aside is a move: exactly one of the original name and the "-2" name exists
            // afterwards. symlink_status looks at the entry itself without opening it, which suits
            // the pipe too.
            EXPECT_EQ(fs::exists(fs::symlink_status(chemin)), !mis_de_cote);
            EXPECT_EQ(fs::exists(fs::symlink_status(souche.string() + "-2.illisible")), mis_de_cote);
            EXPECT_TRUE(coeur->etat.historique.empty() && coeur->cache_noms.valeur.entrees.empty() &&
                        coeur->etat.file_evenements.empty() && coeur->etat.televersements.empty() &&
                        coeur->etat.blocs_chiffrement.empty());
            EXPECT_EQ(coeur->etat.reglages, coffre::reglages::reglages_par_defaut());
        }
}

// A history longer than its writers keep is cut to its newest lines on reading.
TEST(CreerCoeur, HistoriqueTropLongCoupe) {
    Banc banc;
    const auto cle = banc.preparer_cle();
    // Three lines too many, numbered by position. The list runs from newest to oldest, so "a0"
    // must survive and the last three ids must go.
    std::vector<historique::LigneHistorique> lignes(historique::LIGNES_MAX + 3);
    for (std::size_t i = 0; i < lignes.size(); ++i) lignes[i].id = std::string("a").append(std::to_string(i));
    banc.sceller("historique.qrp", cle, historique::serialiser_historique(lignes));
    auto coeur = banc.creer_ou_echouer();
    ASSERT_EQ(coeur->etat.historique.size(), historique::LIGNES_MAX);
    EXPECT_EQ(coeur->etat.historique.front().id, "a0");
    EXPECT_EQ(coeur->etat.historique.back().id, std::string("a").append(std::to_string(historique::LIGNES_MAX - 1)));
}

TEST(CreerCoeur, FichiersChiffresLus) {
    // The same contents sealed with the right key are read, in both wrapped forms.
    Banc banc;
    const auto cle = banc.preparer_cle();
    // Here the names sit in an array holding one object, in place of the "entrees" wrapper used by
    // the damaged-file cases.
    banc.sceller("noms.qrp", cle, R"([{"+33612345678": {"nom": "Jo", "vu": 1}}])");
    banc.sceller("file.qrp", cle, ELEMENT_FILE);
    banc.sceller("televersements.qrp", cle, TELEVERSEMENT);
    auto coeur = banc.creer_ou_echouer();
    EXPECT_EQ(coeur->cache_noms.valeur.entrees.at("+33612345678").nom, "Jo");
    ASSERT_EQ(coeur->etat.file_evenements.size(), 1u);
    EXPECT_EQ(coeur->etat.file_evenements[0].typeEvenement, "SONNE");
    EXPECT_EQ(coeur->etat.televersements.size(), 1u);
}

// A number given twice keeps its later entry and an entry may be the array of its values; a key
// repeated anywhere else still sets the whole file aside.
TEST(CreerCoeur, CacheDesNomsLu) {
    using Entrees = std::unordered_map<std::string, coeur::EntreeNom>;
    struct Cas {
        std::string contenu;
        std::optional<Entrees> attendues;  // none: set aside, the cache empty
    };
    // In the first case "+1" comes out as Max with 3, the later entry whole. In array form a
    // missing third value and a null one both mean no address. The refused cases repeat a key
    // inside an entry, at the top level and under an unknown name, and the last gives an array
    // without its second value.
    const Cas cas[] = {
        {R"({"entrees": {"+1": {"nom": "Jo", "vu": 1}, "+2": {"nom": "Al", "vu": 2}, "+1": {"nom": "Max", "vu": 3}}})",
         Entrees{{"+1", {"Max", 3, std::nullopt}}, {"+2", {"Al", 2, std::nullopt}}}},
        {R"([{"+1": ["Jo", 1, "https://c.example/f/1"], "+2": ["Al", 2], "+3": ["Lu", 3, null]}])",
         Entrees{{"+1", {"Jo", 1, "https://c.example/f/1"}}, {"+2", {"Al", 2, std::nullopt}},
                 {"+3", {"Lu", 3, std::nullopt}}}},
        {R"({"entrees": {"+1": {"nom": "Jo", "vu": 1, "vu": 2}}})", std::nullopt},
        {R"({"entrees": {}, "entrees": {}})", std::nullopt},
        {R"({"entrees": {}, "autre": {"a": 1, "a": 2}})", std::nullopt},
        {R"({"entrees": {"+1": ["Jo"]}})", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.contenu);
        Banc banc;
        // preparer_cle runs while the arguments are evaluated, so the folder exists by the time
        // sceller writes into it.
        banc.sceller("noms.qrp", banc.preparer_cle(), c.contenu);
        auto coeur = banc.creer_ou_echouer();
        EXPECT_EQ(coeur->cache_noms.valeur.entrees, c.attendues.value_or(Entrees{}));
        // No earlier copy was planted, so the file set aside takes the plain name, without a
        // number.
        EXPECT_EQ(fs::exists(banc.dossier / "noms.illisible"), !c.attendues);
    }
}

TEST(CreerCoeur, ComptesEtBlocDeChiffrement) {
    Banc banc;
    banc.preparer_cle();
    // The proxy is left empty, and the server shown in the state is then expected to be the
    // domain.
    ASSERT_TRUE(coffre::comptes::ecrire_compte_sip(*banc.coffre, {.utilisateur = "alice", .motDePasse = "pw", .domaine = "sip.exemple.re",
                                                                  .proxy = "", .identifiantAuth = "", .nomAffiche = "",
                                                                  .transport = ""}));
    ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*banc.coffre, {"pbx.exemple.re:5061", "p-201", "pw"}));
    // The block names its server with spaces and capitals, yet must be matched to the account's
    // "pbx.exemple.re:5061": the comparison has to ignore both.
    ecrire(banc.dossier / "chiffrement-standard.json",
           R"([{"version": 1, "transport": "tls", "serveur": "  PBX.Exemple.RE:5061 ", "uri": "u",)"
           R"( "verification": "autorite", "mediaenc": "srtp-mand"}])");
    ecrire(banc.dossier / "poste-standard.json", R"({"cabinet": "Cabinet Sud", "libelle": "Accueil"})");
    auto coeur = banc.creer_ou_echouer();
    const auto& etat = coeur->etat;
    // A stored account is enough to leave NonConfigure; the core has only been built at this
    // point.
    EXPECT_EQ(etat.inscription_etat, EtatInscription::Demarrage);
    EXPECT_EQ(etat.inscription_identite, "alice@sip.exemple.re");
    EXPECT_EQ(etat.compte_sip_identite, "alice@sip.exemple.re");
    EXPECT_EQ(etat.compte_sip_serveur, "sip.exemple.re");
    EXPECT_EQ(etat.domaine_sip, "sip.exemple.re");
    EXPECT_TRUE(etat.compte_sip_configure);
    EXPECT_FALSE(etat.inscription_detail);

    EXPECT_EQ(etat.transport_standard, 2u);
    // Put together from two sources: user and server from the vault's account, in the account's
    // own spelling, and the transport from the matching block.
    EXPECT_EQ(etat.adresse_standard, "sip:p-201@pbx.exemple.re:5061;transport=tls");
    EXPECT_EQ(etat.aor_standard, etat.adresse_standard);
    EXPECT_EQ(etat.standard.etat, EtatInscription::Demarrage);
    EXPECT_EQ(etat.standard.identite, "p-201@pbx.exemple.re:5061");
    EXPECT_TRUE(etat.standard.configure && etat.standard.chiffre);
    ASSERT_TRUE(etat.standard.fiche);
    EXPECT_EQ(etat.standard.fiche->cabinet, "Cabinet Sud");
}

// A cached directory rules from the start: the office's recording policy, closed outgoing calls,
// the chosen outgoing line and the stations' names, before the switchboard is reached again.
TEST(CreerCoeur, AnnuaireGardeAppliqueDesLeDemarrage) {
    Banc banc;
    banc.preparer_cle();
    ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*banc.coffre, {"pbx.exemple.re:5070", "p-201", "pw"}));
    // Both settings disagree with the directory below: "jamais" against the office's "toujours",
    // and "etab-2" against the default "etab-1". The checks can therefore tell which side wins:
    // the office for recording, the user's choice for the line.
    ecrire(banc.dossier / "reglages.json", R"({"enregistrement": "jamais", "ligneSortante": "etab-2"})");
    ecrire(banc.dossier / "annuaire-standard.json",
           R"({"version": "v3", "etag": "\"e3\"", "schema": 2, "annuaire": {"version": "v3",)"
           R"( "cabinets": [{"cabinet": "Cabinet Sud", "enregistrement": "toujours",)"
           R"( "postes": [{"nom": "Accueil", "cible": "p-202"}]}],)"
           R"( "sortie": {"parDefaut": "etab-1", "actifs": false, "lignes": [)"
           R"({"etablissement": "etab-1", "agence": "a1", "cabinet": "Cabinet Sud", "disponible": true},)"
           R"( {"etablissement": "etab-2", "agence": "a2", "cabinet": "Cabinet Sud", "disponible": true}]}}})");
    auto coeur = banc.creer_ou_echouer();
    const auto& etat = coeur->etat;
    ASSERT_TRUE(etat.lien.annuaire);
    EXPECT_EQ(etat.enregistrement_effectif, 0u);  // "toujours"
    EXPECT_TRUE(etat.sorties_fermees);
    EXPECT_EQ(etat.ligne_appel, "etab-2");
    // Stations are looked up by their "cible", not by their displayed name.
    EXPECT_EQ(etat.libelle_par_poste.at("p-202"), "Accueil");
    EXPECT_EQ(etat.cabinet_par_poste.at("p-202"), "Cabinet Sud");
}

// The office card and the cached directory are on disk but no switchboard account is stored, so
// neither may be loaded.
TEST(CreerCoeur, EnregistrementsSansCompteStandardNiAppairage) {
    Banc banc;
    banc.preparer_cle();
    ecrire(banc.dossier / "poste-standard.json", R"({"cabinet": "Cabinet Sud"})");
    ecrire(banc.dossier / "annuaire-standard.json", R"({"version": "v9", "etag": null, "annuaire": null, "schema": 2})");
    // This pairing lacks "cle", so no client may be built from it.
    banc.coffre->poser("velmorand-poste", R"({"origine": "https://v.exemple.re", "identifiant": "p1"})");
    // A space inside the key rules it out, whereas the surrounding spaces of the second bench's
    // key are simply trimmed.
    banc.coffre->poser("velmorand-identification", "cle avec espace");
    auto coeur = banc.creer_ou_echouer();
    EXPECT_FALSE(coeur->etat.standard.fiche);
    EXPECT_EQ(coeur->etat.lien.annuaire_version, "");
    EXPECT_FALSE(coeur->etat.velmorand_appaire);
    EXPECT_FALSE(coeur->client_velmorand.valeur);
    EXPECT_FALSE(coeur->cle_identification.valeur);

    // A complete pairing and a clean key are taken.
    Banc appaire;
    appaire.preparer_cle();
    appaire.coffre->poser("velmorand-poste",
                          R"({"origine": "https://v.exemple.re", "identifiant": "p1", "cle": "k", "cabinet": "Sud"})");
    appaire.coffre->poser("velmorand-identification", "  qr_live_0123  ");
    auto lie = appaire.creer_ou_echouer();
    EXPECT_TRUE(lie->etat.velmorand_appaire);
    EXPECT_EQ(lie->etat.velmorand.velmorand_cabinet, "Sud");
    ASSERT_TRUE(lie->client_velmorand.valeur);
    EXPECT_EQ((*lie->client_velmorand.valeur)->identifiant, "p1");
    EXPECT_EQ(lie->cle_identification.valeur, "qr_live_0123");
}

// The office service builds the core's clients; a core built without one starts all the same,
// with the stored pairing left unloaded and no general client.
TEST(CreerCoeur, SansServiceDuCabinet) {
    Banc banc;
    banc.preparer_cle();
    banc.coffre->poser("velmorand-poste", R"({"origine": "https://v.exemple.re", "identifiant": "p1", "cle": "k"})");
    // The control: the same folder and vault with a service do give a general client, so its
    // absence below can only come from the missing service.
    EXPECT_TRUE(banc.creer_ou_echouer()->client_http);
    // The fourth field, where creer passes the office service, is left out.
    auto seul = creer_coeur({banc.dossier, "/nulle/part/baresip", std::nullopt}, banc.coffre, nullptr);
    // The streamed message is evaluated only when the assertion fails, so erreur() is not called
    // on a successful result.
    ASSERT_TRUE(seul) << seul.erreur();
    EXPECT_FALSE((*seul)->etat.velmorand_appaire);
    EXPECT_FALSE((*seul)->client_velmorand.valeur);
    EXPECT_FALSE((*seul)->client_http);
}

}  // namespace
}  // namespace quorlin::coeur::construction
