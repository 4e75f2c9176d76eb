/*
 * Takes a received call-encryption block through a refusal check, a swap in the core's state and a
 * save, then restarts the engine if the trust changed. The core's lock is held for two short
 * spells, one to swap the block and one to look for an engine, and is free during the save and the
 * restart.
 */
#include "coeur/chiffrement.hpp"

#include "coeur/sauvegardes.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"

#include <algorithm>

namespace quorlin::coeur::chiffrement {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::chiffre";

using commun::journaliseur::journal_avert;
using commun::journaliseur::journal_info;

}  // namespace

void adopter_bloc_chiffrement(const std::shared_ptr<coeur::Coeur>& coeur, const standard::modeles::chiffre::BlocChiffrement& bloc,
                              std::string_view serveur_poste, std::string_view utilisateur,
                              bool redemarrage_permis) {
    if (auto refus = standard::modeles::chiffre::refus_bloc_chiffrement(bloc, serveur_poste, utilisateur)) {
        journal_avert(CIBLE, "standard : bloc de chiffrement ignoré ({})", *refus);
        return;
    }

    bool confiance_changee = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& blocs = coeur->etat.blocs_chiffrement;
        const auto* ancien = standard::modeles::chiffre::trouver_bloc_chiffrement(blocs, serveur_poste);
        // A block equal to the one held ends here, with no save, log line or restart.
        if (ancien && *ancien == bloc) return;
        // Worked out before the erase below, which can leave `ancien` dangling. A server's first
        // block counts as a change of trust.
        confiance_changee = !ancien || !standard::modeles::chiffre::meme_confiance(*ancien, bloc);
        const auto cle = standard::modeles::chiffre::cle_serveur(serveur_poste);
        std::erase_if(blocs, [&](const standard::modeles::chiffre::BlocChiffrement& b) { return standard::modeles::chiffre::cle_serveur(b.serveur) == cle; });
        blocs.push_back(bloc);
    }
    // The writer logs a failure; the block stands in memory for this run.
    (void)sauvegardes::sauvegarder_blocs_chiffrement(*coeur);
    if (confiance_changee) journal_info(CIBLE, "standard : chiffrement des appels adopté (nouvelle confiance)");

    if (!redemarrage_permis || !confiance_changee) return;
    const auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
    // Without a stored account on this same server the new block stays adopted, but the running
    // engine is left alone.
    if (!compte || standard::modeles::chiffre::cle_serveur(compte->serveur) != standard::modeles::chiffre::cle_serveur(serveur_poste)) return;
    bool moteur_present = false;
    {
        std::lock_guard verrou(coeur->verrou);
        // The optional can hold a null pointer, so both are tested.
        moteur_present = coeur->etat.moteur.has_value() && *coeur->etat.moteur != nullptr;
    }
    if (moteur_present) redemarrer_moteur_chiffrement(coeur);
}

void redemarrer_moteur_chiffrement(const std::shared_ptr<coeur::Coeur>& coeur) {
    if (superviseur::redemarrer_moteur(coeur))
        journal_info(CIBLE, "standard : chiffrement adopté ou changé, redémarrage du moteur");
}

}  // namespace quorlin::coeur::chiffrement
