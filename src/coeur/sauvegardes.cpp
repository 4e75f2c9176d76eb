#include "coeur/sauvegardes.hpp"

#include "coeur/pont.hpp"
#include "coeur/chiffrement.hpp"
#include "coeur/construction.hpp"
#include "coeur/noms.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "commun/json.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace quorlin::coeur::sauvegardes {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";
constexpr std::string_view CIBLE_CHIFFRE = "quorlin_ruziz_lib::coeur::chiffre";

using coeur::Coeur;
using commun::Resultat;
namespace fs = std::filesystem;

// The one writer of a stored file. Saves take turns, and each takes the snapshot of what it
// stores only once its turn has come, so that the file ends with the last change made in memory
// whatever order the threads reach the disk in. Lock order: a writer's turn before the main lock
// and the names cache's lock, never under them.
struct EcrivainFichier {
    std::mutex tour;
    std::optional<std::string> echec;  // the last failure, guarded by `tour`; none after a success
};

// The writer of each stored file, by its path; kept for the process's life, so that a failure
// already told is remembered from one save to the next. Never destroyed: a task still saving
// while the process exits must not find its turn gone.
EcrivainFichier& ecrivain(const fs::path& chemin) {
    static auto* verrou = new std::mutex;
    static auto* ecrivains = new std::map<std::string, std::unique_ptr<EcrivainFichier>, std::less<>>;
    std::lock_guard garde(*verrou);
    auto& place = (*ecrivains)[chemin.lexically_normal().string()];
    if (!place) place = std::make_unique<EcrivainFichier>();
    return *place;
}

Resultat<void> resultat(std::optional<std::string> erreur) {
    if (erreur) return commun::erreur(std::move(*erreur));
    return {};
}

// How a file's failure is logged, given its error; none for the general wording.
using Avertir = void (*)(const std::string& erreur);

// Called with the turn held: tells once about a failure, and once when it is over.
void noter(Coeur& coeur, EcrivainFichier& e, const fs::path& chemin, const Resultat<void>& ecrit, Avertir avertir) {
    const std::string nom = chemin.filename().string();
    if (ecrit) {
        if (e.echec) commun::journaliseur::journal_info(CIBLE, "{} de nouveau enregistré", nom);
        e.echec.reset();
        return;
    }
    if (e.echec == ecrit.erreur()) return;
    e.echec = ecrit.erreur();
    if (avertir)
        avertir(ecrit.erreur());
    else
        commun::journaliseur::journal_avert(CIBLE, "{} non enregistré ({}) ; nouvel essai au prochain changement", nom,
                                           ecrit.erreur());
    std::error_code ignore;
    if (coeur.pont && fs::is_directory(chemin, ignore))
        coeur.pont->emettre_message(
            fmt::format("Impossible d'enregistrer {} : un dossier occupe sa place ({}).", nom, chemin.string()));
}

// Takes the file's turn, then the snapshot, then writes it.
template <class Instantane, class Ecrire>
Resultat<void> a_son_tour(Coeur& coeur, const fs::path& chemin, Instantane instantane, Ecrire ecrire,
                          Avertir avertir = nullptr) {
    auto& e = ecrivain(chemin);
    std::lock_guard tour(e.tour);
    auto copie = instantane();
    auto ecrit = ecrire(copie);
    noter(coeur, e, chemin, ecrit, avertir);
    return ecrit;
}

// A copy of one member of the main state.
template <class T>
auto copie_sous_verrou(Coeur& coeur, T coeur::EtatCoeur::*membre) {
    return [&coeur, membre] {
        std::lock_guard verrou(coeur.verrou);
        return coeur.etat.*membre;
    };
}

}  // namespace

Resultat<void> enregistrer_file_evenements(const coeur::FichierChiffre& fichier,
                                           const std::vector<coeur::ElementFile>& elements) {
    commun::json::Valeur document = commun::json::Valeur::object();
    document["elements"] = commun::json::valeur(elements);
    auto texte = commun::json::ecrire(document);
    const auto blob = coffre::fichier_local::chiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(texte));
    commun::crypto::effacer(texte);
    return coffre::fichier_local::ecrire_fichier_atomique(fichier.chemin, blob);
}

Resultat<void> enregistrer_file_televersements(const coeur::FichierChiffre& fichier,
                                               const std::vector<coeur::Televersement>& file) {
    const auto texte = commun::json::ecrire(file);
    const auto blob = coffre::fichier_local::chiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(texte));
    return coffre::fichier_local::ecrire_fichier_atomique(fichier.chemin, blob);
}

Resultat<void> sauvegarder_reglages(Coeur& coeur) {
    const auto chemin = coeur.demarrage.dossier / std::string(construction::FICHIER_REGLAGES);
    return a_son_tour(coeur, chemin, copie_sous_verrou(coeur, &coeur::EtatCoeur::reglages),
                      [&](const coffre::reglages::Reglages& r) { return coffre::reglages::enregistrer_reglages(chemin, r); });
}

Resultat<void> sauvegarder_historique(Coeur& coeur) {
    return a_son_tour(coeur, coeur.fichier_historique.chemin,
                      copie_sous_verrou(coeur, &coeur::EtatCoeur::historique),
                      [&](const std::vector<historique::LigneHistorique>& lignes) {
                          return resultat(historique::sauver_historique(coeur.fichier_historique, lignes));
                      });
}

Resultat<void> sauvegarder_file(Coeur& coeur) {
    return a_son_tour(coeur, coeur.fichier_file.chemin,
                      copie_sous_verrou(coeur, &coeur::EtatCoeur::file_evenements),
                      [&](const std::vector<coeur::ElementFile>& elements) {
                          return enregistrer_file_evenements(coeur.fichier_file, elements);
                      });
}

Resultat<void> sauvegarder_televersements(Coeur& coeur) {
    return a_son_tour(coeur, coeur.fichier_televersements.chemin,
                      copie_sous_verrou(coeur, &coeur::EtatCoeur::televersements),
                      [&](const std::vector<coeur::Televersement>& file) {
                          return enregistrer_file_televersements(coeur.fichier_televersements, file);
                      });
}

Resultat<void> sauvegarder_cache_noms(Coeur& coeur) {
    return a_son_tour(
        coeur, coeur.fichier_noms.chemin,
        [&] {
            std::lock_guard verrou(coeur.cache_noms.verrou);
            return coeur.cache_noms.valeur;
        },
        [&](const coeur::CacheNoms& cache) { return noms::ecrire_cache_noms(coeur.fichier_noms, cache); });
}

Resultat<void> sauvegarder_blocs_chiffrement(Coeur& coeur) {
    const auto chemin = coeur.demarrage.dossier / std::string(chiffrement::FICHIER_BLOCS);
    return a_son_tour(coeur, chemin,
                      copie_sous_verrou(coeur, &coeur::EtatCoeur::blocs_chiffrement),
                      [&](const std::vector<standard::modeles::chiffre::BlocChiffrement>& blocs) {
                          return coffre::fichier_local::ecrire_fichier_atomique(chemin,
                                                                               standard::modeles::chiffre::ecrire_blocs_chiffrement(blocs));
                      },
                      // The adoption stands in memory for this run; the call-encryption log says so.
                      [](const std::string& erreur) {
                          commun::journaliseur::journal_avert(CIBLE_CHIFFRE,
                                                             "standard : bloc de chiffrement non écrit sur le disque ({})",
                                                             erreur);
                      });
}

}  // namespace quorlin::coeur::sauvegardes
