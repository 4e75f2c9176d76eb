// mls-outil <dossier> <verbe> [arguments]: one MLS group member driven from a script, so that
// another implementation can be run against ours. The member's whole state (its identity, the
// MLS storage with its key packages and its group) is kept in <dossier>; every input and output
// is a file of TLS-encoded bytes (an MLSMessage for key packages, Welcomes, commits and
// application messages).
//
// The script plays the delivery service: a commit this tool makes is taken as accepted at once,
// so the member moves to the new epoch as it writes the commit out.
//
// An error prints one line on stderr and exits with status 1; the folder is then left as it was,
// since the state is written back only once the whole verb has succeeded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "mls/codec.hpp"
#include "mls/groupe.hpp"
#include "mls/octets.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "mls/stockage.hpp"

namespace quorlin::mls::outil {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FICHIER_ETAT = "etat.bin";
constexpr std::size_t TAILLE_GRAINE = 32;

// ---- The folder's state ---------------------------------------------------------------------

// struct { opaque cle<V>; opaque valeur<V>; } EntreeStockage;
struct EntreeStockage {
    Octets cle;
    Octets valeur;
};
inline constexpr auto champs(const EntreeStockage*) {
    return std::tuple{&EntreeStockage::cle, &EntreeStockage::valeur};
}

// struct { opaque identite<V>; opaque graine_signature<V>; opaque group_id<V>;
//          EntreeStockage stockage<V>; } EtatDossier;
// The identity is empty until the first key package, the group id until the member creates or
// joins its group.
struct EtatDossier {
    Octets identite;
    Octets graine_signature;
    Octets group_id;
    std::vector<EntreeStockage> stockage;
};
inline constexpr auto champs(const EtatDossier*) {
    return std::tuple{&EtatDossier::identite, &EtatDossier::graine_signature,
                      &EtatDossier::group_id, &EtatDossier::stockage};
}

Resultat<Octets> lire_fichier(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    if (!f) return erreur(fmt::format("lecture impossible : {}", chemin.string()));
    Octets octets((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return erreur(fmt::format("lecture impossible : {}", chemin.string()));
    return octets;
}

// Written beside its final name and renamed over it, so that a crash never leaves half a file;
// readable by its owner only, since the state holds private keys.
Resultat<void> ecrire_fichier(const fs::path& chemin, Vue octets) {
    const fs::path provisoire = chemin.string() + ".provisoire";
    const int fd = ::open(provisoire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return erreur(fmt::format("écriture impossible : {}", chemin.string()));
    std::size_t ecrit = 0;
    while (ecrit < octets.size()) {
        const ssize_t n = ::write(fd, octets.data() + ecrit, octets.size() - ecrit);
        if (n <= 0) break;
        ecrit += static_cast<std::size_t>(n);
    }
    const bool complet = ecrit == octets.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !complet || ::rename(provisoire.c_str(), chemin.c_str()) != 0) {
        ::unlink(provisoire.c_str());
        return erreur(fmt::format("écriture impossible : {}", chemin.string()));
    }
    return {};
}

// One member as its folder holds it, with the MLS storage rebuilt in memory.
class Membre {
public:
    explicit Membre(fs::path dossier) : dossier_(std::move(dossier)) {}
    Membre(const Membre&) = delete;
    Membre& operator=(const Membre&) = delete;

    // Reads the folder's state; a folder without one (made here if missing) is a new member.
    Resultat<void> charger() {
        std::error_code code;
        fs::create_directories(dossier_, code);
        if (code || !fs::is_directory(dossier_))
            return erreur(fmt::format("dossier inutilisable : {}", dossier_.string()));
        ::chmod(dossier_.c_str(), 0700);
        if (!fs::exists(chemin_etat())) return {};
        auto octets = lire_fichier(chemin_etat());
        if (!octets) return erreur(octets.erreur());
        auto etat = codec::decoder<EtatDossier>(octets.valeur());
        octets::effacer(octets.valeur().data(), octets.valeur().size());
        if (!etat) return erreur(fmt::format("état illisible : {}", etat.erreur()));
        std::vector<stockage::Entree> entrees;
        for (auto& e : etat.valeur().stockage) {
            entrees.emplace_back(std::move(e.cle), Secret(e.valeur));
            octets::effacer(e.valeur.data(), e.valeur.size());
        }
        etat.valeur().stockage.clear();
        etat_ = std::move(etat.valeur());
        stockage_.reconstruire(std::move(entrees));
        return {};
    }

    stockage::Stockage& stockage() { return stockage_; }

    Resultat<paquet_cles::Identite> identite() const {
        if (etat_.identite.empty())
            return erreur("aucune identité dans ce dossier : faire paquet-cles d'abord");
        return paquet_cles::identite(etat_.identite, etat_.graine_signature);
    }
    // The first key package fixes the member's identity; the next ones must name the same.
    Resultat<paquet_cles::Identite> identite(std::string_view nom) {
        if (etat_.identite.empty()) {
            if (nom.empty()) return erreur("identité vide");
            etat_.identite = Octets(nom.begin(), nom.end());
            etat_.graine_signature = primitives::secret_aleatoire(TAILLE_GRAINE).exposer();
        } else if (etat_.identite != Octets(nom.begin(), nom.end())) {
            return erreur("ce dossier appartient à une autre identité");
        }
        return identite();
    }

    Resultat<groupe::Groupe> groupe() {
        if (etat_.group_id.empty()) return erreur("aucun groupe dans ce dossier");
        return groupe::Groupe::charger(stockage_, etat_.group_id);
    }
    Resultat<void> sans_groupe() const {
        if (!etat_.group_id.empty()) return erreur("ce dossier a déjà un groupe");
        return {};
    }
    void retenir_groupe(const groupe::Groupe& g) { etat_.group_id = g.group_id(); }

    Resultat<void> enregistrer() {
        EtatDossier etat{etat_.identite, etat_.graine_signature, etat_.group_id, {}};
        for (auto& [cle, valeur] : stockage_.capturer())
            etat.stockage.push_back({std::move(cle), valeur.exposer()});
        Octets octets = codec::encoder(etat);
        auto ecrit = ecrire_fichier(chemin_etat(), octets);
        octets::effacer(octets.data(), octets.size());
        return ecrit;
    }

private:
    fs::path chemin_etat() const { return dossier_ / FICHIER_ETAT; }

    fs::path dossier_;
    EtatDossier etat_;
    stockage::Stockage stockage_;
};

// ---- Verbs ----------------------------------------------------------------------------------

using Arguments = std::vector<std::string_view>;

std::uint64_t maintenant() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

template <class Entier>
Resultat<Entier> entier(std::string_view texte, std::string_view quoi) {
    Entier valeur{};
    auto [fin, code] = std::from_chars(texte.data(), texte.data() + texte.size(), valeur);
    if (code != std::errc{} || fin != texte.data() + texte.size() || texte.empty())
        return erreur(fmt::format("{} invalide : {}", quoi, texte));
    return valeur;
}

Resultat<void> ecrire_commit(const groupe::CommitCree& cree, std::string_view sortie_commit,
                             std::optional<std::string_view> sortie_welcome, groupe::Groupe& g) {
    if (auto r = ecrire_fichier(fs::path(sortie_commit), cree.commit); !r) return r;
    if (sortie_welcome) {
        if (!cree.welcome) return erreur("le commit n'a pas de Welcome");
        if (auto r = ecrire_fichier(fs::path(*sortie_welcome), *cree.welcome); !r) return r;
    }
    return g.fusionner_commit_en_attente();
}

Resultat<void> paquet_cles(Membre& m, const Arguments& a) {
    auto moi = m.identite(a[0]);
    if (!moi) return erreur(moi.erreur());
    auto paquet = paquet_cles::creer(m.stockage(), moi.valeur(), maintenant());
    if (!paquet) return erreur(paquet.erreur());
    return ecrire_fichier(fs::path(a[1]), groupe::message_key_package(paquet.valeur()));
}

Resultat<void> creer(Membre& m, const Arguments& a) {
    if (auto r = m.sans_groupe(); !r) return r;
    auto group_id = octets::depuis_hex(a[0]);
    if (!group_id || group_id.valeur().empty()) return erreur(fmt::format("id de groupe invalide : {}", a[0]));
    auto moi = m.identite();
    if (!moi) return erreur(moi.erreur());
    auto g = groupe::Groupe::creer(m.stockage(), group_id.valeur(), moi.valeur());
    if (!g) return erreur(g.erreur());
    m.retenir_groupe(g.valeur());
    return {};
}

Resultat<void> ajouter(Membre& m, const Arguments& a) {
    std::vector<structures::KeyPackage> paquets;
    for (std::size_t i = 2; i < a.size(); ++i) {
        auto octets = lire_fichier(fs::path(a[i]));
        if (!octets) return erreur(octets.erreur());
        auto paquet = groupe::lire_key_package(octets.valeur());
        if (!paquet) return erreur(fmt::format("{} : {}", a[i], paquet.erreur()));
        paquets.push_back(std::move(paquet.valeur()));
    }
    auto g = m.groupe();
    if (!g) return erreur(g.erreur());
    auto cree = g.valeur().ajouter(paquets, maintenant());
    if (!cree) return erreur(cree.erreur());
    return ecrire_commit(cree.valeur(), a[0], a[1], g.valeur());
}

Resultat<void> retirer(Membre& m, const Arguments& a) {
    std::vector<std::uint32_t> feuilles;
    for (std::size_t i = 1; i < a.size(); ++i) {
        auto feuille = entier<std::uint32_t>(a[i], "index de feuille");
        if (!feuille) return erreur(feuille.erreur());
        feuilles.push_back(feuille.valeur());
    }
    auto g = m.groupe();
    if (!g) return erreur(g.erreur());
    auto cree = g.valeur().retirer(feuilles);
    if (!cree) return erreur(cree.erreur());
    return ecrire_commit(cree.valeur(), a[0], std::nullopt, g.valeur());
}

Resultat<void> rejoindre(Membre& m, const Arguments& a) {
    if (auto r = m.sans_groupe(); !r) return r;
    auto welcome = lire_fichier(fs::path(a[0]));
    if (!welcome) return erreur(welcome.erreur());
    auto g = groupe::Groupe::rejoindre(m.stockage(), welcome.valeur());
    if (!g) return erreur(g.erreur());
    m.retenir_groupe(g.valeur());
    return {};
}

Resultat<void> traiter(Membre& m, const Arguments& a) {
    auto message = lire_fichier(fs::path(a[0]));
    if (!message) return erreur(message.erreur());
    auto g = m.groupe();
    if (!g) return erreur(g.erreur());
    auto traite = g.valeur().traiter(message.valeur(), maintenant());
    if (!traite) return erreur(traite.erreur());
    if (traite.valeur().genre != structures::ContentType::application) return {};
    const Octets& texte = traite.valeur().application;
    if (a.size() > 1) return ecrire_fichier(fs::path(a[1]), texte);
    std::cout.write(reinterpret_cast<const char*>(texte.data()), static_cast<std::streamsize>(texte.size()));
    return {};
}

Resultat<void> proteger(Membre& m, const Arguments& a) {
    auto texte = lire_fichier(fs::path(a[0]));
    if (!texte) return erreur(texte.erreur());
    auto g = m.groupe();
    if (!g) return erreur(g.erreur());
    auto message = g.valeur().proteger(texte.valeur());
    if (!message) return erreur(message.erreur());
    return ecrire_fichier(fs::path(a[1]), message.valeur());
}

Resultat<void> exporter(Membre& m, const Arguments& a) {
    auto contexte = octets::depuis_hex(a[1]);
    if (!contexte) return erreur(fmt::format("contexte invalide : {}", a[1]));
    auto longueur = entier<std::uint16_t>(a[2], "longueur");
    if (!longueur) return erreur(longueur.erreur());
    auto g = m.groupe();
    if (!g) return erreur(g.erreur());
    auto secret = g.valeur().exporter(a[0], contexte.valeur(), longueur.valeur());
    if (!secret) return erreur(secret.erreur());
    std::cout << octets::hex(secret.valeur()) << '\n';
    return {};
}

Resultat<void> epoque(Membre& m, const Arguments&) {
    auto g = m.groupe();
    if (!g) return erreur(g.erreur());
    std::cout << g.valeur().epoque() << '\n';
    return {};
}

struct Verbe {
    std::string_view nom;
    std::size_t arguments_min;
    std::string_view usage;
    Resultat<void> (*action)(Membre&, const Arguments&);
    bool variadique = false;
};

constexpr Verbe VERBES[] = {
    {"paquet-cles", 2, "paquet-cles <identite> <sortie>", paquet_cles},
    {"creer", 1, "creer <id-groupe-hex>", creer},
    {"ajouter", 3, "ajouter <sortie-commit> <sortie-welcome> <paquet>…", ajouter, true},
    {"retirer", 2, "retirer <sortie-commit> <index-feuille>…", retirer, true},
    {"rejoindre", 1, "rejoindre <welcome>", rejoindre},
    {"traiter", 1, "traiter <message> [<sortie-texte>]", traiter},
    {"proteger", 2, "proteger <fichier-texte> <sortie>", proteger},
    {"exporter", 3, "exporter <label> <contexte-hex> <longueur>", exporter},
    {"epoque", 0, "epoque", epoque},
};

Resultat<void> executer(int argc, char** argv) {
    if (argc < 3) return erreur("usage : mls-outil <dossier> <verbe> [arguments]");
    const std::string_view nom = argv[2];
    const Verbe* verbe = nullptr;
    for (const Verbe& v : VERBES)
        if (v.nom == nom) verbe = &v;
    if (verbe == nullptr) return erreur(fmt::format("verbe inconnu : {}", nom));
    const Arguments arguments(argv + 3, argv + argc);
    // `traiter` takes one optional output; the others take exactly what their usage shows.
    const std::size_t maximum = verbe->variadique ? SIZE_MAX
                                : verbe->nom == "traiter" ? 2
                                                          : verbe->arguments_min;
    if (arguments.size() < verbe->arguments_min || arguments.size() > maximum)
        return erreur(fmt::format("usage : mls-outil <dossier> {}", verbe->usage));
    Membre membre(argv[1]);
    if (auto r = membre.charger(); !r) return r;
    if (auto r = verbe->action(membre, arguments); !r) return r;
    return membre.enregistrer();
}

}  // namespace
}  // namespace quorlin::mls::outil

int main(int argc, char** argv) {
    std::string ligne;
    // A fault below (a refused argument, no memory) ends the verb with its message like any
    // refusal: the folder is only written once the verb has succeeded.
    try {
        auto resultat = quorlin::mls::outil::executer(argc, argv);
        if (resultat) return 0;
        ligne = resultat.erreur();
    } catch (const std::exception& e) {
        ligne = e.what();
    }
    for (char& c : ligne)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "mls-outil : " << ligne << '\n';
    return 1;
}
