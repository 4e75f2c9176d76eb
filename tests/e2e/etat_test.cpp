// The personal space's files, keys and relay transport, and opening it.

#include "banc.hpp"

#include "chiffrement_perso/encodage.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "e2e/messages.hpp"
#include "e2e/synchronisation.hpp"
#include "e2e/transport.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/memoire_liberee.hpp"
#include "securite/requetes_v2.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>

namespace quorlin::e2e::essais {
namespace {

using Json = nlohmann::json;
namespace fl = coffre::fichier_local;

std::string lire_brut(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

Json cles(const Installation& i) { return Json::parse(i.coffre->entrees().at(std::string(entrees::CLE_E2E))); }

TEST(EtatE2eFichiers, RotationDesClesSansJamaisPerdreLeFichier) {
    Installation i;
    auto& e = *i.etat;
    EXPECT_EQ(etat::lire_etat_e2e(e).erreur(), etat::NON_OUVERT);

    ASSERT_TRUE(etat::ecrire_fichier_e2e(e.dossier, *e.coffre, "un", etat::ETAT_BIN).ok());
    const std::string premiere = cles(i).at("courant");
    EXPECT_FALSE(cles(i).contains("precedent"));
    ASSERT_TRUE(etat::ecrire_fichier_e2e(e.dossier, *e.coffre, "deux", etat::ETAT_BIN).ok());
    EXPECT_EQ(cles(i).at("precedent"), premiere);
    const auto courante = commun::base64::decoder_base64(cles(i).at("courant").get<std::string>()).valeur();
    EXPECT_EQ(fl::dechiffrer_local(courante, commun::crypto::octets_de(lire_brut(i.fichier(etat::ETAT_BIN)))).ok(), true);
    EXPECT_EQ(etat::lire_etat_e2e(e).valeur(), "deux");

    // The disk refuses the new file again and again: the key of the file in place is never
    // dropped, so it still opens.
    fl::simuler_panne_ecriture([](const std::filesystem::path&) { return std::optional<int>(ENOSPC); });
    for (const char* clair : {"trois", "quatre", "cinq"})
        EXPECT_FALSE(etat::ecrire_fichier_e2e(e.dossier, *e.coffre, clair, etat::ETAT_BIN).ok());
    fl::simuler_panne_ecriture(nullptr);
    EXPECT_EQ(etat::lire_etat_e2e(e).valeur(), "deux");
    ASSERT_TRUE(etat::ecrire_fichier_e2e(e.dossier, *e.coffre, "six", etat::ETAT_BIN).ok());
    EXPECT_EQ(etat::lire_etat_e2e(e).valeur(), "six");
}

TEST(EtatE2eFichiers, CleManquanteOuFichierAbimeEstMisDeCote) {
    struct Cas {
        const char* nom;
        void (*abimer)(Installation&);
    } cas[] = {
        {"octets changés", [](Installation& i) {
             std::string brut = lire_brut(i.fichier(etat::ETAT_BIN));
             brut.back() ^= 1;
             std::ofstream(i.fichier(etat::ETAT_BIN), std::ios::binary) << brut;
         }},
        {"courant de mauvaise taille, sans precedent",
         [](Installation& i) { i.coffre->poser(entrees::CLE_E2E, R"({"courant":"AAAA"})"); }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Installation i;
        ASSERT_TRUE(etat::ecrire_fichier_e2e(i.etat->dossier, *i.coffre, "{}", etat::ETAT_BIN).ok());
        c.abimer(i);
        EXPECT_EQ(etat::lire_etat_e2e(*i.etat).erreur(), etat::ILLISIBLE);
        EXPECT_FALSE(std::filesystem::exists(i.fichier(etat::ETAT_BIN)));
        EXPECT_TRUE(std::filesystem::exists(i.fichier("etat.illisible")));
    }
    Installation i;
    i.coffre->poser(entrees::CLE_E2E, "pas du json");
    ASSERT_TRUE(etat::ecrire_fichier_e2e(i.etat->dossier, *i.coffre, "{}", etat::ETAT_BIN).erreur() == etat::CLE_CORROMPUE);
}

TEST(EtatE2eFichiers, PartieLocaleIllisibleDonneUnHistoriqueVide) {
    auto client = perso::client::creer_client_premier_appareil("alice", "app_1").valeur();
    const std::string b64 = perso::encodage::encoder_base64_url(std::string_view(perso::client::serialiser_client(client)));
    Json message = {{"conversationId", "c"}, {"idClient", "m"}, {"compteId", "bob"}, {"appareilId", "b"},
                    {"genre", "texte"}, {"contenu", "x"}, {"horodatage", 5}};
    // Without proof: read as none, written back as null.
    auto lu = etat::restaurer_etat_e2e(Json{{"client", b64}, {"local", {{"curseurs", {{"c", "3"}}}, {"historique", {message}}}}}.dump(), {});
    ASSERT_TRUE(lu.ok());
    ASSERT_EQ(lu->historique.size(), 1u);
    EXPECT_FALSE(lu->historique[0].preuve);
    EXPECT_TRUE(Json::parse(etat::serialiser_persiste(*lu))["local"]["historique"][0]["preuve"].is_null());

    for (Json abime : {Json{{"horodatage", 1.5}}, Json{{"horodatage", nullptr}}, Json{{"preuve", {{"v", 1}}}}}) {
        Json m = message;
        m.update(abime);
        if (m["horodatage"].is_null()) m.erase("horodatage");
        auto vide = etat::restaurer_etat_e2e(Json{{"client", b64}, {"local", {{"curseurs", {{"c", "3"}}}, {"historique", {m}}}}}.dump(), {});
        ASSERT_TRUE(vide.ok()) << abime;
        EXPECT_TRUE(vide->historique.empty());
        EXPECT_TRUE(vide->curseurs.empty());
    }
    EXPECT_EQ(perso::erreurs::formater_erreur_perso(etat::restaurer_etat_e2e("{", {}).erreur()), "format invalide : état");
}

// However large the messages, etat.bin keeps only the newest ones that fit its bound, so that it
// always reads back; the messages it keeps are whole, with their proofs.
TEST(EtatE2eFichiers, HistoireBorneeALaLecture) {
    perso::appareil::ContexteAppareil contexte;
    contexte.client = perso::client::creer_client_premier_appareil("alice", "app_1").valeur();
    for (int i = 0; i < 5; ++i) {
        perso::appareil::MessageLocal m{"c", "m" + std::to_string(i), "bob", "b", "texte", std::string(1000, static_cast<char>('a' + i)), i, {}};
        m.preuve = perso::charge::Preuve{1, "c", m.idClient, "b", i, "texte", m.contenu, std::string(43, 'n'), std::string(86, 's')};
        contexte.historique.push_back(std::move(m));
    }
    const auto gardes = [&](std::size_t borne) {
        auto lu = etat::restaurer_etat_e2e(etat::serialiser_persiste(contexte, borne), {});
        EXPECT_TRUE(lu.ok());
        std::vector<std::string> ids;
        for (const auto& m : lu->historique) {
            EXPECT_EQ(m, contexte.historique.at(static_cast<std::size_t>(m.horodatage)));
            ids.push_back(m.idClient);
        }
        return ids;
    };
    EXPECT_EQ(gardes(etat::HISTORIQUE_MAX_OCTETS), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_EQ(gardes(8100), (std::vector<std::string>{"m2", "m3", "m4"}));
    EXPECT_EQ(gardes(100), std::vector<std::string>{});
    // Control characters count at their written length.
    contexte.historique.back().contenu = std::string(1000, '\x01');
    contexte.historique.back().preuve->contenu = contexte.historique.back().contenu;
    EXPECT_EQ(gardes(13000), std::vector<std::string>{"m4"});
}

// A received message of about 4 kB with its proof, numbered.
perso::appareil::MessageLocal message_recu_tranche(int n) {
    perso::appareil::MessageLocal m{"c", "m" + std::to_string(n), "bob", "b", "texte", std::string(2000, 'x'), n, {}};
    m.preuve = perso::charge::Preuve{1, "c", m.idClient, "b", n, "texte", m.contenu, std::string(43, 'n'), std::string(86, 's')};
    return m;
}

// The history's parts on disk.
std::size_t tranches_sur_disque(const Installation& i) {
    std::size_t n = 0;
    for (const auto& f : std::filesystem::directory_iterator(i.fichier("")))
        n += f.path().filename().string().starts_with(etat::PREFIXE_TRANCHE);
    return n;
}

// A space saved through its hook, as the program holds it, and the program loading it again.
struct EspaceTranches {
    Installation i;
    perso::appareil::ContexteAppareil contexte;
    explicit EspaceTranches(std::size_t historique_max = etat::HISTORIQUE_MAX_OCTETS) {
        i.coffre->poser(entrees::SESSION_E2E, transport::texte_session_e2e("https://relais.invalid", "jeton", "alice"));
        contexte.client = perso::client::creer_client_premier_appareil("alice", "app_1").valeur();
        etat::installer_rappel_sauvegarde(*i.etat, contexte, historique_max);
    }
    // One page of the relay applied, then saved.
    perso::appareil::ResultatService<void> page(int premier, int nombre) {
        for (int n = premier; n < premier + nombre; ++n) contexte.historique.push_back(message_recu_tranche(n));
        contexte.curseurs["c"] = std::to_string(premier + nombre - 1);
        return perso::appareil::sauvegarder_etat(contexte);
    }
    const perso::appareil::ContexteAppareil* recharger() {
        i.redemarrer();
        auto charge = etat::charger_contexte_e2e(*i.etat);
        EXPECT_TRUE(charge.ok()) << (charge ? "" : charge.erreur());
        return charge ? &i.etat->espace->contexte : nullptr;
    }
};

// A long catch-up saved page after page: etat.bin never carries more than about a part of the
// history beside the client, whatever the history's length; the rest is in parts written once.
// Loaded again, history and cursors are whole. A file holding the whole history, as written
// before the parts, still opens and is split at its next save; the wipe takes the parts too.
TEST(EtatE2eFichiers, HistoireEnTranchesEcritesUneFois) {
    EspaceTranches e;
    const std::size_t sans_historique = etat::serialiser_persiste(e.contexte).size();
    std::uintmax_t plus_grand = 0;
    for (int page = 0; page < 12; ++page) {
        ASSERT_TRUE(e.page(page * 40, 40).ok());
        plus_grand = std::max(plus_grand, std::filesystem::file_size(e.i.fichier(etat::ETAT_BIN)));
    }
    EXPECT_LT(plus_grand, sans_historique + etat::TRANCHE_OCTETS);
    EXPECT_GT(tranches_sur_disque(e.i), 3u);
    const auto* charge = e.recharger();
    ASSERT_NE(charge, nullptr);
    EXPECT_EQ(charge->historique, e.contexte.historique);
    EXPECT_EQ(charge->curseurs, e.contexte.curseurs);

    EspaceTranches ancien;
    ancien.contexte.historique = e.contexte.historique;
    ASSERT_TRUE(etat::ecrire_fichier_e2e(ancien.i.etat->dossier, *ancien.i.coffre, etat::serialiser_persiste(ancien.contexte),
                                         etat::ETAT_BIN).ok());
    ASSERT_NE(ancien.recharger(), nullptr);
    EXPECT_EQ(ancien.i.etat->espace->contexte.historique, e.contexte.historique);
    ASSERT_TRUE(etat::enregistrer_etat_e2e(*ancien.i.etat, ancien.i.etat->espace->contexte).ok());
    EXPECT_LT(std::filesystem::file_size(ancien.i.fichier(etat::ETAT_BIN)), sans_historique + etat::TRANCHE_OCTETS);
    ASSERT_NE(ancien.recharger(), nullptr);
    EXPECT_EQ(ancien.i.etat->espace->contexte.historique, e.contexte.historique);

    ASSERT_TRUE(etat::e2e_effacer_local(*e.i.etat).ok());
    EXPECT_EQ(tranches_sur_disque(e.i), 0u);
}

// A history past what one file may hold keeps every part: the oldest messages stay on disk
// and come back at the next loading. The bound of a file is lowered to a few parts' worth, so
// that going past it costs megabytes rather than the hundreds the program's bound is.
TEST(EtatE2eFichiers, HistoireLongueGardeToutesSesTranches) {
    constexpr std::size_t taille_message = etat::TRANCHE_OCTETS;
    EspaceTranches e(4 * taille_message);
    const int nombre = 6;
    for (int n = 0; n < nombre; ++n) {
        e.contexte.historique.push_back({"c", "m" + std::to_string(n), "bob", "b", "texte", std::string(taille_message, 'x'), n, {}});
        e.contexte.curseurs["c"] = std::to_string(n);
        ASSERT_TRUE(perso::appareil::sauvegarder_etat(e.contexte).ok());
    }
    EXPECT_EQ(tranches_sur_disque(e.i), static_cast<std::size_t>(nombre));
    e.contexte.historique.clear();
    const auto* charge = e.recharger();
    ASSERT_NE(charge, nullptr);
    ASSERT_EQ(charge->historique.size(), static_cast<std::size_t>(nombre));
    EXPECT_EQ(charge->historique.front().idClient, "m0");
}

// A save that stops once a new part is written but before etat.bin names it leaves the last
// saved state whole (its history and cursor, nothing of the page after); the part nothing names
// goes at the next loading, as does the temporary file of a part cut short. A part that cannot
// be read this time is kept for later; one that no longer opens costs its own messages only.
TEST(EtatE2eFichiers, TrancheSansEtatOuIllisible) {
    EspaceTranches e;
    ASSERT_TRUE(e.page(0, 80).ok());
    const auto historique_sauve = e.contexte.historique;
    const auto curseurs_sauves = e.contexte.curseurs;
    fl::simuler_panne_ecriture([](const std::filesystem::path& cible) {
        return cible.filename() == etat::ETAT_BIN ? std::optional<int>(ENOSPC) : std::nullopt;
    });
    EXPECT_FALSE(e.page(80, 80).ok());
    fl::simuler_panne_ecriture(nullptr);
    EXPECT_EQ(tranches_sur_disque(e.i), 2u);
    // A stop while a part is sealed leaves its temporary file; the loading takes it away too.
    std::ofstream(fl::chemin_temporaire(e.i.fichier("historique-0123456789abcdef0123456789abcdef.bin"))) << "coupé";
    const auto* charge = e.recharger();
    ASSERT_NE(charge, nullptr);
    EXPECT_EQ(charge->historique, historique_sauve);
    EXPECT_EQ(charge->curseurs, curseurs_sauves);
    EXPECT_EQ(tranches_sur_disque(e.i), 1u);

    // The first part damaged: the page saved after it still reads.
    ASSERT_TRUE(e.page(80, 80).ok());
    ASSERT_TRUE(e.page(160, 80).ok());
    std::vector<std::filesystem::path> parts;
    for (const auto& f : std::filesystem::directory_iterator(e.i.fichier("")))
        if (f.path().filename().string().starts_with(etat::PREFIXE_TRANCHE)) parts.push_back(f.path());
    ASSERT_EQ(parts.size(), 3u);
    const auto premier = std::min_element(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
        return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
    });
    const std::vector apres_le_premier(e.contexte.historique.begin() + 80, e.contexte.historique.end());

    // Not readable this time (a folder in its place): kept and named through a save, read again
    // once it can be.
    const auto a_cote = premier->string() + ".a-cote";
    std::filesystem::rename(*premier, a_cote);
    std::filesystem::create_directory(*premier);
    charge = e.recharger();
    ASSERT_NE(charge, nullptr);
    EXPECT_EQ(charge->historique, apres_le_premier);
    ASSERT_TRUE(etat::enregistrer_etat_e2e(*e.i.etat, e.i.etat->espace->contexte).ok());
    std::filesystem::remove(*premier);
    std::filesystem::rename(a_cote, *premier);
    charge = e.recharger();
    ASSERT_NE(charge, nullptr);
    EXPECT_EQ(charge->historique, e.contexte.historique);

    std::string brut = lire_brut(*premier);
    brut.back() ^= 1;
    std::ofstream(*premier, std::ios::binary | std::ios::trunc) << brut;
    charge = e.recharger();
    ASSERT_NE(charge, nullptr);
    EXPECT_EQ(charge->historique, apres_le_premier);
}

// Loading and saving the space leave no copy of its keys in freed memory: neither the device's
// signing seed, nor a sealed part's key, nor the keys of etat.bin in the vault, raw or in the text
// forms the files and the vault give them.
TEST(EtatE2eFichiers, AucuneCleDansLaMemoireLiberee) {
    EspaceTranches e;
    ASSERT_TRUE(e.page(0, 80).ok());
    ASSERT_TRUE(e.page(80, 2).ok());
    const Json clair = Json::parse(etat::lire_etat_e2e(*e.i.etat).valeur());
    ASSERT_EQ(clair.at("local").at("tranches").size(), 1u);
    const auto graine = e.contexte.client.graine_signature.exposer();
    std::vector<std::vector<std::uint8_t>> secrets = {graine,
                                                      faux::SurveillanceMemoire::octets(perso::encodage::encoder_base64_url(graine))};
    const Json cles_fichier = cles(e.i);
    for (const std::string cle : {clair["local"]["tranches"][0].at("cle"), cles_fichier.at("courant"), cles_fichier.at("precedent")}) {
        secrets.push_back(commun::base64::decoder_base64(cle).valeur());
        secrets.push_back(faux::SurveillanceMemoire::octets(cle));
    }
    e.i.redemarrer();
    {
        faux::SurveillanceMemoire surveillance(secrets);
        ASSERT_TRUE(etat::charger_contexte_e2e(*e.i.etat).ok());
        EXPECT_EQ(surveillance.blocs_trouves(), 0);
    }
    {
        faux::SurveillanceMemoire surveillance(secrets);
        ASSERT_TRUE(etat::enregistrer_etat_e2e(*e.i.etat, e.i.etat->espace->contexte).ok());
        EXPECT_EQ(surveillance.blocs_trouves(), 0);
    }
}

// The vault counting its writes of `cle-e2e`.
class CoffreComptantCles final : public coffre::coffre::Coffre {
public:
    explicit CoffreComptantCles(std::shared_ptr<coffre::coffre::Coffre> dessous) : dessous_(std::move(dessous)) {}
    commun::Resultat<std::optional<std::string>> lire(std::string_view nom) override { return dessous_->lire(nom); }
    commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) override {
        ecritures_cles += nom == entrees::CLE_E2E;
        return dessous_->ecrire(nom, valeur);
    }
    commun::Resultat<void> effacer(std::string_view nom) override { return dessous_->effacer(nom); }
    int ecritures_cles = 0;

private:
    std::shared_ptr<coffre::coffre::Coffre> dessous_;
};

// A save writes the vault once, before the file: the fresh key and, beside it, the key of the
// file in place. A save stopped after that write leaves the file in place, which still opens,
// and the next save starts from it.
TEST(EtatE2eFichiers, UneEcritureDuCoffreParSauvegarde) {
    Installation i;
    CoffreComptantCles coffre(i.coffre);
    const auto dossier = i.etat->dossier;
    ASSERT_TRUE(etat::ecrire_fichier_e2e(dossier, coffre, "un", etat::ETAT_BIN).ok());
    ASSERT_TRUE(etat::ecrire_fichier_e2e(dossier, coffre, "deux", etat::ETAT_BIN).ok());
    EXPECT_EQ(coffre.ecritures_cles, 2);

    const std::string en_place = cles(i).at("courant");
    fl::simuler_panne_ecriture([](const std::filesystem::path&) { return std::optional<int>(ENOSPC); });
    EXPECT_FALSE(etat::ecrire_fichier_e2e(dossier, coffre, "trois", etat::ETAT_BIN).ok());
    fl::simuler_panne_ecriture(nullptr);
    EXPECT_EQ(coffre.ecritures_cles, 3);
    EXPECT_EQ(cles(i).at("precedent"), en_place);
    i.redemarrer();
    EXPECT_EQ(etat::lire_etat_e2e(*i.etat).valeur(), "deux");
    ASSERT_TRUE(etat::ecrire_fichier_e2e(dossier, coffre, "quatre", etat::ETAT_BIN).ok());
    EXPECT_EQ(cles(i).at("precedent"), en_place);
    EXPECT_EQ(etat::lire_etat_e2e(*i.etat).valeur(), "quatre");
}

TEST(EtatE2eFichiers, EffacementLocal) {
    Installation i;
    ASSERT_TRUE(etat::ecrire_fichier_e2e(i.etat->dossier, *i.coffre, "{}", etat::ETAT_BIN).ok());
    ASSERT_TRUE(etat::ecrire_fichier_e2e(i.etat->dossier, *i.coffre, "{}", etat::ATTENTE_BIN).ok());
    i.coffre->poser(entrees::SESSION_E2E, "{}");
    ASSERT_TRUE(etat::e2e_effacer_local(*i.etat).ok());
    EXPECT_EQ(i.etat->generation.load(), 1u);
    EXPECT_FALSE(std::filesystem::exists(i.fichier(etat::ETAT_BIN)));
    EXPECT_FALSE(std::filesystem::exists(i.fichier(etat::ATTENTE_BIN)));
    EXPECT_FALSE(i.a(entrees::CLE_E2E));
    EXPECT_FALSE(i.a(entrees::SESSION_E2E));
    // Nothing there: still a success.
    EXPECT_TRUE(etat::e2e_effacer_local(*i.etat).ok());
    EXPECT_EQ(messages::e2e_historique(*i.etat, "c").erreur(), etat::NON_OUVERT);
}

using OuvertureE2e = BancRelais;

// Picking up the saved space asks nothing of the relay: nothing is registered, nothing tried.
// A token the relay no longer takes opens it too, and shows at the first request as the
// expired session the page recovers from.
TEST_F(OuvertureE2e, PremierAppareilPuisReprisesSansRequete) {
    Installation i;
    const std::string id = ouvrir_pret(i, "alice");
    EXPECT_EQ(id.size(), 28u);
    EXPECT_TRUE(id.starts_with("app_"));
    EXPECT_TRUE(i.a(entrees::SESSION_E2E));
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
    const auto requetes = relais.requetes().size();
    // Again, then after a restart, with a base written with trailing "/", then with a stale token.
    EXPECT_EQ(ouvrir(i, "alice")->at("appareilId"), id);
    i.redemarrer();
    EXPECT_EQ(ouverture::ouvrir_e2e(*i.etat, serveur.origine() + "//", "jeton-de-alice", "alice")->at("appareilId"), id);
    i.redemarrer();
    EXPECT_EQ(ouverture::ouvrir_e2e(*i.etat, serveur.origine(), "jeton-perime", "alice")->at("appareilId"), id);
    EXPECT_EQ(relais.requetes().size(), requetes);
    EXPECT_EQ(messages::e2e_historique(*i.etat, "c")->size(), 0u);
    EXPECT_EQ(synchronisation::e2e_synchroniser(*i.etat).erreur(), "Session expirée : reconnectez-vous.");
}

TEST_F(OuvertureE2e, OuvertureRefuseeNeRangeRien) {
    relais.accepter_jeton("jeton-de-alice", "alice");
    struct Cas {
        const char* nom;
        std::string base, jeton, compte, texte;
        std::function<void()> avant;
    } cas[] = {
        {"compte non vérifié par le service", serveur.origine(), "jeton-de-alice", "mallory", "Compte inconnu : reconnectez-vous.", {}},
        {"http en clair", "http://127.0.0.1:" + std::to_string(serveur.port()), "jeton-de-alice", "alice", "Adresse refusée.", {}},
        {"autre origine", "https://localhost:" + std::to_string(serveur.port()), "jeton-de-alice", "alice", "Adresse refusée.", {}},
        {"jeton refusé", serveur.origine(), "jeton-perime", "alice", "Session expirée : reconnectez-vous.", {}},
        {"annuaire en panne", serveur.origine(), "jeton-de-alice", "alice", "Refusé par le service (503 panne).",
         [this] {
             relais.intercepter([](const faux::RelaisE2e::Requete& q) -> std::optional<faux::RelaisE2e::Reponse> {
                 if (q.chemin.starts_with("/identite")) return faux::RelaisE2e::Reponse{503, {{"erreur", "panne"}}};
                 return std::nullopt;
             });
         }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Installation i;
        i.coffre->poser(entrees::COMPTE_TITULAIRE, "alice");
        if (c.avant) c.avant();
        EXPECT_EQ(ouverture::ouvrir_e2e(*i.etat, c.base, c.jeton, c.compte).erreur(), c.texte);
        EXPECT_FALSE(i.a(entrees::SESSION_E2E));
        EXPECT_FALSE(i.a(entrees::CLE_E2E));
        EXPECT_FALSE(std::filesystem::exists(i.dossier / "e2e"));
        relais.intercepter(nullptr);
    }
    // No token went anywhere but the relay's origin.
    for (const auto& r : serveur.requetes()) EXPECT_NE(r.entete("authorization"), std::nullopt);
}

TEST_F(OuvertureE2e, CompteAyantDejaUnAppareilDemandeUneLiaison) {
    Installation premier, second;
    ouvrir_pret(premier, "alice");
    connecter(second, "alice");
    // A refused link request leaves nothing waiting.
    relais.intercepter([](const faux::RelaisE2e::Requete& q) -> std::optional<faux::RelaisE2e::Reponse> {
        if (q.chemin == "/appareils/demandes") return faux::RelaisE2e::Reponse{403, {{"erreur", "quota"}}};
        return std::nullopt;
    });
    EXPECT_EQ(ouvrir(second, "alice").erreur(), "Refusé par le service (403 quota).");
    EXPECT_FALSE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
    relais.intercepter(nullptr);

    auto ouvert = ouvrir(second, "alice");
    ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
    EXPECT_EQ(ouvert->at("etat"), "a_relier");
    EXPECT_TRUE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
    EXPECT_FALSE(std::filesystem::exists(second.fichier(etat::ETAT_BIN)));
    ASSERT_EQ(relais.demandes().size(), 1u);
    EXPECT_EQ(relais.demandes()[0].at("appareilId"), ouvert->at("appareilId"));
    ASSERT_TRUE(second.etat->attente);
    EXPECT_EQ(second.etat->attente->demande, "d1");
    EXPECT_TRUE(second.a(entrees::SESSION_E2E));
}

TEST_F(OuvertureE2e, EffacementPendantLOuverture) {
    Installation i;
    connecter(i, "alice");
    relais.intercepter([&](const faux::RelaisE2e::Requete& q) -> std::optional<faux::RelaisE2e::Reponse> {
        if (q.chemin.starts_with("/identite") && q.methode == "GET") {
            EXPECT_TRUE(etat::e2e_effacer_local(*i.etat).ok());
        }
        return std::nullopt;
    });
    EXPECT_EQ(ouvrir(i, "alice").erreur(), etat::REINITIALISE);
    EXPECT_FALSE(std::filesystem::exists(i.fichier(etat::ETAT_BIN)));
    EXPECT_FALSE(i.a(entrees::SESSION_E2E));
    relais.intercepter(nullptr);
}

TEST_F(OuvertureE2e, OuvertureParLaSessionDuCompte) {
    Installation i;
    EXPECT_EQ(ouverture::e2e_ouvrir_session(*i.etat).erreur(), "Connectez-vous d'abord avec votre numéro.");
    i.coffre->poser(entrees::SESSION_MOBILE, R"({"jeton":"jeton-de-alice-0123456789","compteId":"alice"})");
    // The page's word in the session is not the verified account.
    EXPECT_EQ(ouverture::e2e_ouvrir_session(*i.etat).erreur(), "Compte inconnu : reconnectez-vous.");
    EXPECT_FALSE(std::filesystem::exists(i.dossier / "e2e"));
    i.coffre->poser(entrees::COMPTE_TITULAIRE, "alice");
    relais.accepter_jeton("jeton-de-alice-0123456789", "alice");
    auto ouvert = ouverture::e2e_ouvrir_session(*i.etat);
    ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
    EXPECT_EQ(ouvert->at("etat"), "pret");
}

// A station paired with an office's pairing service reaches the account service, and the relay,
// there rather than at the built-in address: the session opens and syncs with that origin, and a
// base elsewhere is still refused. Without a core (or once it is gone), the built-in address.
TEST_F(OuvertureE2e, SessionChezLOrigineDAppairageStockee) {
    standard::client_standard::definir_configuration_standard({"https://127.0.0.1:1/postes/appairage", serveur.fichier_ac()});
    Installation i;
    i.coffre->poser(entrees::SESSION_MOBILE, R"({"jeton":"jeton-de-alice-0123456789","compteId":"alice"})");
    i.coffre->poser(entrees::COMPTE_TITULAIRE, "alice");
    relais.accepter_jeton("jeton-de-alice-0123456789", "alice");
    EXPECT_EQ(transport::verifier_base(serveur.origine()).erreur(), "Adresse refusée.");
    {
        auto coeur = std::make_unique<faux::CoeurEssai>();
        {
            std::lock_guard verrou(coeur->coeur->verrou);
            coeur->coeur->etat.lien.origine_relais = serveur.origine();
        }
        quorlin::securite::requetes_v2::installer_coeur_compte(coeur->coeur);
        auto ouvert = ouverture::e2e_ouvrir_session(*i.etat);
        ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
        EXPECT_EQ(ouvert->at("etat"), "pret");
        EXPECT_TRUE(synchronisation::e2e_synchroniser(*i.etat).ok());
        EXPECT_EQ(ouverture::ouvrir_e2e(*i.etat, "https://127.0.0.1:2", "jeton-de-alice-0123456789", "alice").erreur(),
                  "Adresse refusée.");
    }
    EXPECT_EQ(transport::verifier_base(serveur.origine()).erreur(), "Adresse refusée.");
    EXPECT_EQ(quorlin::securite::requetes_v2::lire_adresse_appairage(), "https://127.0.0.1:1");
}

}  // namespace
}  // namespace quorlin::e2e::essais
