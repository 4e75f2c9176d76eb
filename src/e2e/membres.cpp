/*
 * Changes who belongs to an MLS group, both locally and on the relay. The public functions do
 * their work inside etat::executer_sur_espace, which hands them the opened space; creating and
 * adding share one wrapper that turns events into JSON and errors into text. Creation registers
 * the group, then uses the same adding call as the other paths, while removal catches up on
 * messages, builds one commit and publishes or abandons it.
 */
#include "e2e/membres.hpp"

#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "e2e/synchronisation.hpp"
#include "mls/groupe.hpp"

namespace quorlin::e2e::membres {
namespace {

using commun::json::Valeur;
using perso::appareil::ContexteAppareil;
using perso::appareil::Evenements;
using perso::appareil::Json;
using perso::erreurs::ErreurPerso;
using perso::erreurs::ErreurService;

// Relay calls already fail with an ErreurService, which passes through untouched; local and MLS
// errors need this wrapping to fit the same result type.
ErreurService perso_(ErreurPerso e) { return perso::erreurs::Perso{std::move(e)}; }

perso::appareil::ResultatService<Evenements> creer_conversation(ContexteAppareil& contexte,
                                                               std::string_view conversation_id,
                                                               const std::vector<std::string>& membres) {
    auto& client = contexte.client;
    // Checked before the group is created, so an unattested device leaves none behind.
    if (!client.attestation) return commun::erreur(perso_(perso::erreurs::AppareilNonAtteste{}));
    // Only the URL takes this form; the group is created under the raw id, and a refused id stops
    // before that.
    auto segment = perso::appareil::composant_chemin(conversation_id);
    if (!segment) return commun::erreur(perso_(segment.erreur()));
    const auto id = mls::octets::vue(conversation_id);
    auto groupe = mls::groupe::Groupe::creer(*client.stockage, id, perso::client::construire_identite_credential(client));
    if (!groupe) return commun::erreur(perso_(perso::erreurs::Mls{groupe.erreur()}));
    client.groupes[std::string(conversation_id)] = {};
    auto inscrit = perso::appareil::envoyer_requete_e2e(contexte, "POST", "/conversations/" + *segment + "/groupe",
                                                        Json{{"appareilId", client.appareilId}});
    if (!inscrit) return commun::erreur(inscrit.erreur());
    return perso::appareil::ajouter_appareils(contexte, conversation_id, membres);
}

perso::appareil::ResultatService<void> retirer_compte(ContexteAppareil& contexte, std::string_view conversation_id,
                                                     std::string_view compte_id) {
    // The result is void, so these events don't reach the caller; their blockages are kept through
    // garder_blocages, even when the fetch itself failed.
    Evenements ignores;
    auto releve = perso::appareil::relever_messages(contexte, conversation_id, ignores);
    perso::appareil::garder_blocages(contexte, ignores);
    if (!releve) return releve;
    // Loaded after the fetch, so the commit starts from the group as the fetched messages left it.
    auto groupe = perso::client::charger_groupe(contexte.client, conversation_id);
    if (!groupe)
        return commun::erreur(perso::appareil::expliquer_blocage(contexte, conversation_id, perso_(groupe.erreur())));
    // The two lists grow together: an account with devices at leaves 2 and 5 gives {2, 5} and both
    // device ids, hence a single commit for the account. A member whose identity can't be read is
    // skipped.
    std::vector<std::uint32_t> feuilles;
    std::vector<std::string> retires;
    for (const auto& m : groupe->membres()) {
        auto identite = perso::conversations::lire_identite_membre(m.identite);
        if (!identite || identite->compteId != compte_id) continue;
        feuilles.push_back(m.feuille);
        retires.push_back(identite->appareilId);
    }
    // An account with no device in the group gets an error, not an empty commit.
    if (feuilles.empty()) return commun::erreur(perso_(perso::erreurs::AucunChangementEnAttente{}));
    // The new epoch's secrets reach every member left: none may be one the directory never held.
    if (auto hors = perso::conversations::membre_hors_annuaire(contexte.client, *groupe, {retires.begin(), retires.end()}))
        return commun::erreur(perso_(perso::erreurs::AppareilInconnu{std::move(*hors)}));
    // Read before the removal is built, so the value published is the epoch the commit starts
    // from.
    const auto epoque = groupe->epoque();
    auto commit = groupe->retirer(feuilles);
    if (!commit) return commun::erreur(perso_(perso::erreurs::Mls{commit.erreur()}));
    auto publie = perso::appareil::publier_commit(contexte, conversation_id,
                                                  perso::encodage::encoder_base64_url(commit->commit), std::nullopt,
                                                  epoque, {}, retires);
    // A failed publication hands the pending commit and its error to the cleanup; the caller still
    // receives that error.
    if (!publie) perso::appareil::abandonner_commit_en_attente(contexte, conversation_id, publie.erreur());
    return publie;
}

template <class F>
commun::Resultat<Valeur> evenements_ou_texte(etat::EtatE2e& etat, F&& travail) {
    return etat::executer_sur_espace<Valeur>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        auto fait = travail(espace.contexte);
        if (!fait) return commun::erreur(transport::message_erreur_e2e(fait.erreur()));
        perso::appareil::signaler_blocages(espace.contexte, *fait);
        return synchronisation::serialiser_evenements(*fait);
    });
}

}  // namespace

commun::Resultat<Valeur> e2e_creer(etat::EtatE2e& etat, std::string_view conversation_id,
                                   const std::vector<std::string>& membres) {
    return evenements_ou_texte(etat, [&](ContexteAppareil& c) { return creer_conversation(c, conversation_id, membres); });
}

commun::Resultat<Valeur> e2e_ajouter(etat::EtatE2e& etat, std::string_view conversation_id,
                                     const std::vector<std::string>& membres) {
    return evenements_ou_texte(etat, [&](ContexteAppareil& c) {
        return perso::appareil::ajouter_appareils(c, conversation_id, membres);
    });
}

commun::Resultat<void> e2e_retirer(etat::EtatE2e& etat, std::string_view conversation_id, std::string_view compte_id) {
    return etat::executer_sur_espace<void>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<void> {
        auto fait = retirer_compte(espace.contexte, conversation_id, compte_id);
        if (!fait) return commun::erreur(transport::message_erreur_e2e(fait.erreur()));
        return {};
    });
}

commun::Resultat<std::size_t> e2e_completer_groupes(etat::EtatE2e& etat) {
    return etat::executer_sur_espace<std::size_t>(etat, [](etat::EspaceOuvert& espace) -> commun::Resultat<std::size_t> {
        // An error neither stops the loop nor reaches the caller: three conversations with one
        // failure give 2.
        std::size_t completees = 0;
        for (const auto& id : perso::conversations::lister_conversations_actives(espace.contexte.client))
            if (perso::appareil::ajouter_appareils(espace.contexte, id, {})) ++completees;
        return completees;
    });
}

}  // namespace quorlin::e2e::membres
