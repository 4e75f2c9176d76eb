// Our MLS library against ts-mls, an independent implementation: groups made by either side,
// Welcomes, commits, application messages and exported secrets that the other side must read
// and agree on, epoch after epoch. Each member is a folder driven by a command-line program
// (mls-outil for ours, the Node driver for ts-mls), as a script would drive them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "faux/dossier_temporaire.hpp"
#include "interop/membre.hpp"

namespace quorlin::interop {
namespace {

constexpr Implementation Q = Implementation::nous;
constexpr Implementation T = Implementation::ts_mls;

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(outil())) << outil();
        ASSERT_TRUE(ts_mls_installe()) << "ts-mls n'est pas installé : npm ci --prefix tests/interop";
    }

    const Membre& membre(Implementation implementation, const std::string& nom) {
        return membres_.try_emplace(nom, implementation, nom, dossier_.chemin()).first->second;
    }

    // A fresh file name in the test's folder, for one message.
    std::string fichier(const std::string& nom) {
        return (dossier_ / (std::to_string(++numero_) + "-" + nom)).string();
    }

    // Runs a verb that must succeed and answers its standard output; a failure stops the test
    // with the member, the verb and the program's own error line.
    static std::string reussir(const Membre& m, const std::string& verbe,
                               const std::vector<std::string>& arguments = {}) {
        Issue issue = m.lancer(verbe, arguments);
        if (issue.code != 0)
            throw std::runtime_error(m.nom() + " (" + nom(m.implementation()) + ") " + verbe +
                                     " : code " + std::to_string(issue.code) + " : " + issue.erreur);
        return issue.sortie;
    }

    std::string paquet(const Membre& m) {
        std::string sortie = fichier(m.nom() + ".kp");
        reussir(m, "paquet-cles", {m.nom(), sortie});
        return sortie;
    }

    // `auteur` commits adding the members; every member in `autres` processes the commit, and
    // the new ones join from the Welcome.
    void ajouter(const Membre& auteur, const std::vector<const Membre*>& nouveaux,
                 const std::vector<const Membre*>& autres) {
        std::vector<std::string> arguments{fichier("commit"), fichier("welcome")};
        for (const Membre* n : nouveaux) arguments.push_back(paquet(*n));
        reussir(auteur, "ajouter", arguments);
        for (const Membre* m : autres) reussir(*m, "traiter", {arguments[0]});
        for (const Membre* n : nouveaux) reussir(*n, "rejoindre", {arguments[1]});
    }

    void retirer(const Membre& auteur, const std::vector<std::string>& feuilles,
                 const std::vector<const Membre*>& autres) {
        std::vector<std::string> arguments{fichier("commit")};
        arguments.insert(arguments.end(), feuilles.begin(), feuilles.end());
        reussir(auteur, "retirer", arguments);
        for (const Membre* m : autres) reussir(*m, "traiter", {arguments[0]});
    }

    // An application message from `de`, read back word for word by every other member.
    void parler(const Membre& de, const std::vector<const Membre*>& lecteurs) {
        const std::string texte = "Bonjour de " + de.nom() + " (" + nom(de.implementation()) + ")";
        std::string clair = fichier("clair.txt");
        ecrire_fichier(clair, texte);
        std::string message = fichier("message");
        reussir(de, "proteger", {clair, message});
        for (const Membre* l : lecteurs) {
            std::string lu = fichier(l->nom() + "-lu.txt");
            reussir(*l, "traiter", {message, lu});
            EXPECT_EQ(lire_fichier(lu), texte) << l->nom() << " lit le message de " << de.nom();
        }
    }

    // Every member is at the same epoch and exports the same secret.
    void accord(const std::vector<const Membre*>& groupe, const std::string& epoque) {
        const std::string reference = reussir(*groupe[0], "exporter", {"quorlin interop", "0a0b", "32"});
        EXPECT_EQ(reference.size(), 65u) << reference;
        for (const Membre* m : groupe) {
            EXPECT_EQ(reussir(*m, "epoque"), epoque + "\n") << m->nom();
            EXPECT_EQ(reussir(*m, "exporter", {"quorlin interop", "0a0b", "32"}), reference) << m->nom();
        }
    }

    faux::DossierTemporaire dossier_;

private:
    std::map<std::string, Membre> membres_;
    int numero_ = 0;
};

// The two-member cases each way: one side creates and adds the other, which joins from the
// Welcome (ratchet tree carried in it), and both read each other, a late message of the past
// epoch included, and export the same secret.
class DeuxMembres : public Interop, public ::testing::WithParamInterface<Implementation> {};

TEST_P(DeuxMembres, LeCreateurAjouteLAutreImplementation) {
    const Implementation createur = GetParam();
    const Implementation invite = createur == Q ? T : Q;
    const Membre& a = membre(createur, "alice");
    const Membre& b = membre(invite, "bruno");
    paquet(a);
    reussir(a, "creer", {"c0ffee"});
    accord({&a}, "0");
    ajouter(a, {&b}, {});
    accord({&a, &b}, "1");
    parler(a, {&b});
    parler(b, {&a});
    parler(b, {&a});
    accord({&a, &b}, "1");

    // A message of epoch 1 that reaches its reader only after the next commit still reads.
    std::string clair = fichier("clair.txt");
    ecrire_fichier(clair, "en retard");
    std::string tardif = fichier("tardif");
    reussir(b, "proteger", {clair, tardif});
    ajouter(a, {&membre(createur, "chloe")}, {&b});
    std::string lu = fichier("lu.txt");
    reussir(a, "traiter", {tardif, lu});
    EXPECT_EQ(lire_fichier(lu), "en retard");
    accord({&a, &b, &membre(createur, "chloe")}, "2");
}

INSTANTIATE_TEST_SUITE_P(Interop, DeuxMembres, ::testing::Values(Q, T),
                         [](const auto& info) { return info.param == Q ? "Nous" : "TsMls"; });

// Adds and removes made by both implementations over several epochs, in a group that mixes
// them; the letters give each member's implementation in the order they enter.
// The newcomer is added before the second member goes, so that every committer's filtered
// direct path reaches the root: when a whole half of the tree is blank, ts-mls 1.6.4 still
// derives a path secret for the root it left out of the path and takes the commit secret one
// step further than the last node of the path, so such a commit fails its confirmation tag
// between the two implementations (ours follows the path as filtered).
class PlusieursEpoques : public Interop, public ::testing::WithParamInterface<std::string> {};

TEST_P(PlusieursEpoques, AjoutsEtRetraitsDesDeuxCotes) {
    std::vector<const Membre*> m;
    const char* noms[] = {"alice", "bruno", "chloe", "denis", "emma"};
    for (std::size_t i = 0; i < GetParam().size(); ++i)
        m.push_back(&membre(GetParam()[i] == 'Q' ? Q : T, noms[i]));
    const Membre &a = *m[0], &b = *m[1], &c = *m[2], &d = *m[3], &e = *m[4];

    paquet(a);
    reussir(a, "creer", {"0102030405060708"});
    ajouter(a, {&b}, {});
    accord({&a, &b}, "1");

    // Two members in one commit, from the second implementation.
    ajouter(b, {&c, &d}, {&a});
    accord({&a, &b, &c, &d}, "2");
    parler(c, {&a, &b, &d});
    parler(d, {&a, &b, &c});

    // The creator (leaf 0) is removed by a member it did not add; the removed member reads the
    // commit too.
    retirer(c, {"0"}, {&a, &b, &d});
    accord({&b, &c, &d}, "3");
    parler(b, {&c, &d});

    // A newcomer takes the leftmost blank leaf, then the second member goes.
    ajouter(d, {&e}, {&b, &c});
    accord({&b, &c, &d, &e}, "4");
    retirer(d, {"1"}, {&b, &c, &e});
    accord({&c, &d, &e}, "5");
    parler(e, {&c, &d});
    parler(c, {&d, &e});
}

INSTANTIATE_TEST_SUITE_P(Interop, PlusieursEpoques, ::testing::Values("QTQTQ", "TQTQT", "QQTTQ"));

// A message that one member cannot take (tampered with, or sent for another epoch) is refused
// with one line on stderr and status 1, and the member's folder is left as it was: the next
// good message still reads.
TEST_F(Interop, UnMessageRefuseLaisseLEtatIntact) {
    const Membre& a = membre(T, "alice");
    const Membre& b = membre(Q, "bruno");
    paquet(a);
    reussir(a, "creer", {"aa"});
    ajouter(a, {&b}, {});

    std::string clair = fichier("clair.txt");
    ecrire_fichier(clair, "premier");
    std::string message = fichier("message");
    reussir(a, "proteger", {clair, message});
    std::string abime = fichier("abime");
    std::string octets = lire_fichier(message);
    octets[octets.size() - 3] ^= 0x01;
    ecrire_fichier(abime, octets);
    std::string tronque = fichier("tronque");
    ecrire_fichier(tronque, octets.substr(0, octets.size() / 2));

    const std::string etat_avant = lire_fichier(b.dossier() / "etat.bin");
    for (const std::string& mauvais : {abime, tronque}) {
        SCOPED_TRACE(mauvais);
        Issue issue = b.lancer("traiter", {mauvais, fichier("lu")});
        EXPECT_EQ(issue.code, 1);
        EXPECT_FALSE(issue.erreur.empty());
        EXPECT_EQ(issue.erreur.find('\n'), issue.erreur.size() - 1) << issue.erreur;
    }
    EXPECT_EQ(lire_fichier(b.dossier() / "etat.bin"), etat_avant);
    std::string lu = fichier("lu");
    reussir(b, "traiter", {message, lu});
    EXPECT_EQ(lire_fichier(lu), "premier");
    // The same message again: its key is gone.
    EXPECT_EQ(b.lancer("traiter", {message, fichier("lu")}).code, 1);
    accord({&a, &b}, "1");
}

// Misuse of the tool: one line on stderr, status 1, and nothing written to the folder.
TEST_F(Interop, ErreursDeLOutil) {
    const Membre& a = membre(Q, "alice");
    struct Cas {
        std::vector<std::string> ligne;
        std::string extrait;  // a piece of the error line
    };
    const Cas sans_groupe[] = {
        {{"danser"}, "verbe inconnu"},
        {{"creer"}, "usage"},
        {{"creer", "ab", "cd"}, "usage"},
        {{"creer", "ab"}, "paquet-cles"},
        {{"epoque"}, "aucun groupe"},
        {{"traiter", fichier("absent")}, "lecture impossible"},
    };
    auto refuser = [&](const Cas& c) {
        SCOPED_TRACE(c.ligne[0] + " " + c.ligne.back());
        Issue issue = a.lancer(c.ligne[0], {c.ligne.begin() + 1, c.ligne.end()});
        EXPECT_EQ(issue.code, 1);
        EXPECT_NE(issue.erreur.find(c.extrait), std::string::npos) << issue.erreur;
        EXPECT_EQ(issue.erreur.find('\n'), issue.erreur.size() - 1) << issue.erreur;
    };
    for (const auto& c : sans_groupe) refuser(c);
    EXPECT_FALSE(std::filesystem::exists(a.dossier() / "etat.bin"));

    paquet(a);
    reussir(a, "creer", {"ab"});
    const std::string etat = lire_fichier(a.dossier() / "etat.bin");
    const Cas avec_groupe[] = {
        {{"creer", "cd"}, "déjà un groupe"},
        {{"paquet-cles", "autre", fichier("kp")}, "autre identité"},
        {{"retirer", fichier("commit"), "x1"}, "index de feuille"},
        {{"retirer", fichier("commit"), "0"}, ""},  // removing oneself
        {{"exporter", "l", "0g", "32"}, "contexte"},
        {{"exporter", "l", "00", "9000"}, "longueur"},  // beyond what HKDF can give
        {{"ajouter", fichier("commit"), fichier("welcome"), fichier("absent")}, "lecture impossible"},
    };
    for (const auto& c : avec_groupe) {
        refuser(c);
        EXPECT_EQ(lire_fichier(a.dossier() / "etat.bin"), etat) << c.ligne[0];
    }
    EXPECT_EQ(reussir(a, "epoque"), "0\n");
}

}  // namespace
}  // namespace quorlin::interop
