/*
 * Opens the core's encrypted files, stops its background tasks, and keeps and runs its wipe hooks.
 * The hook list has its own lock, held only to append to it or copy it.
 */
#include "coeur/coeur.hpp"

#include "coeur/construction.hpp"
#include "coffre/fichier_local.hpp"


namespace quorlin::coeur::coeur {

std::optional<std::string> ouvrir_fichier_chiffre(const FichierChiffre& fichier, std::size_t taille_max) {
    using coffre::fichier_local::EtatLecture;
    const auto lu = coffre::fichier_local::lire_fichier_stocke(fichier.chemin, taille_max);
    if (lu.etat == EtatLecture::TropGrand) mettre_de_cote(fichier);
    if (lu.etat != EtatLecture::Lu) return std::nullopt;
    auto clair = coffre::fichier_local::dechiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(lu.octets));
    if (!clair) {
        mettre_de_cote(fichier);
        return std::nullopt;
    }
    // An empty plain text comes back as an empty string, distinct from the none of a failure.
    return std::string(clair->begin(), clair->end());
}

void mettre_de_cote(const FichierChiffre& fichier) { (void)coffre::fichier_local::mettre_de_cote(fichier.chemin); }

void arreter_taches(Coeur& coeur) {
    // Goes before the closing of the signals, so that a task woken by one finds the stop already
    // asked for.
    coeur.taches.arreter();
    for (auto* signal : {&coeur.signal_file, &coeur.signal_televersements, &coeur.signal_lien_standard,
                         &coeur.signal_messages, &coeur.signal_visio})
        signal->fermer();
}

void ajouter_effacement(Coeur& coeur, Effacement effacement) {
    auto partage = std::make_shared<const Effacement>(std::move(effacement));
    std::lock_guard verrou(coeur.effacements.verrou);
    coeur.effacements.valeur.push_back(std::move(partage));
}

commun::Resultat<void> executer_effacements(Coeur& coeur) {
    // A copy, so that the hooks run without the lock and one may register another meanwhile.
    std::vector<std::shared_ptr<const Effacement>> copie;
    {
        std::lock_guard verrou(coeur.effacements.verrou);
        copie = coeur.effacements.valeur;
    }
    for (const auto& effacement : copie) {
        // Earlier hooks are not undone: if the second of three fails, the first has done its work
        // and the third does not run. The list is kept, so another wipe starts again from the
        // first.
        auto resultat = (*effacement)();
        if (!resultat) return resultat;
    }
    return {};
}

}  // namespace quorlin::coeur::coeur
