/*
 * Maps error values to French text and builds those values from service replies and MLS failures.
 * An error is a variant whose active index picks its message from a table, so the table has to
 * follow the order of the variant's cases. Service replies pass through one check that yields the
 * JSON body or an error telling a failed exchange apart from a refusing status.
 */
#include "chiffrement_perso/erreurs.hpp"

#include <iterator>

namespace quorlin::perso::erreurs {

namespace {

// By case number; "{}" stands for the carried text.
constexpr std::string_view MESSAGES[] = {
    "format invalide : {}",
    "signature invalide",
    "appareil non attesté par la clé maîtresse de son compte",
    "conversation inconnue sur cet appareil",
    "cet appareil ne fait plus partie de la conversation",
    "appareil inconnu de l'annuaire local : {}",
    "la clé de ce contact a changé : confirmation de l'utilisateur requise ({})",
    "ce Welcome ne correspond pas à la conversation attendue",
    "preuve d'ajout d'appareil invalide (QR ou code de liaison)",
    "un membre non vérifié a été ajouté : conversation bloquée",
    "code de récupération incorrect",
    "preuve d'authenticité refusée : {}",
    "intégrité de la pièce jointe rompue",
    "aucun changement en attente",
    "MLS : {}",
};
// Guards the count only: two messages swapped in the table would still compile and give the wrong
// text.
static_assert(std::size(MESSAGES) == std::variant_size_v<ErreurPerso>);

}  // namespace

std::string formater_erreur_perso(const ErreurPerso& erreur) {
    std::string message(MESSAGES[erreur.index()]);
    std::visit(
        [&](const auto& cas) {
            // Only the first "{}" is replaced, so braces inside the carried text stay as they are.
            // A case with a `texte` field needs "{}" in its message: without it, find gives npos
            // and replace throws.
            if constexpr (requires { cas.texte; })
                message.replace(message.find("{}"), 2, cas.texte);
        },
        erreur);
    return message;
}

Resultat<nlohmann::json, ErreurService> verifier_reponse_service(
    const Resultat<ReponseRelais>& issue) {
    if (!issue) return erreur(ErreurService{Transport{issue.erreur()}});
    const ReponseRelais& reponse = *issue;
    if (reponse.statut >= 200 && reponse.statut <= 299) return reponse.corps;
    std::string texte;
    if (reponse.corps.is_object()) {
        auto trouve = reponse.corps.find("erreur");
        // A missing or non-string "erreur" leaves the text empty; the status is still reported.
        if (trouve != reponse.corps.end() && trouve->is_string()) texte = trouve->get<std::string>();
    }
    return erreur(ErreurService{Statut{reponse.statut, std::move(texte)}});
}

ErreurPerso erreur_stockage_mls(std::string_view genre) { return Mls{std::string(genre)}; }
ErreurPerso erreur_welcome_mls(std::string_view texte) { return Mls{std::string(texte)}; }
ErreurPerso erreur_identifiant_groupe() { return FormatInvalide{"groupe"}; }
ErreurPerso erreur_lecture_charge() { return FormatInvalide{"charge"}; }
ErreurPerso erreur_fusion_mls(std::string_view texte) { return Mls{std::string(texte)}; }
ErreurPerso erreur_signature_charge() { return PreuveRefusee{"signature"}; }

}  // namespace quorlin::perso::erreurs
