/*
 * Plays the page's side of a bridge call: the message goes through the program's own command table
 * and dispatcher, and the recorded answer comes back as a pair.
 */
#include "faux/application_faux.hpp"

#include "cadre/aiguillage.hpp"
#include "commandes/table.hpp"
#include "commun/json.hpp"

#include <memory>

namespace quorlin::faux {

ApplicationFaux::Reponse ApplicationFaux::appeler(const std::string& message, std::string fenetre) {
    auto reponse = std::make_shared<ReponseEnregistree>();
    commandes::table::brancher_commandes();
    cadre::aiguillage::traiter_appel_page(application, {std::move(fenetre), message}, reponse);
    // This fallback is bare text, whereas rejet() gives a quoted JSON string, so the two never
    // compare equal.
    return reponse->attendre().value_or(Reponse{false, "sans réponse"});
}

ApplicationFaux::Reponse ApplicationFaux::commande(const std::string& nom, const std::string& args,
                                                   std::string fenetre) {
    // Nothing is escaped: args must already be JSON text, and nom "x" with the defaults gives
    // {"commande":"x","args":{}}.
    return appeler(R"({"commande":")" + nom + R"(","args":)" + args + "}", std::move(fenetre));
}

ApplicationFaux::Reponse ApplicationFaux::rejet(std::string_view texte) {
    return {false, commun::json::ecrire(commun::json::Valeur(std::string(texte)))};
}

}  // namespace quorlin::faux
