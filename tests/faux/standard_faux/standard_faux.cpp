// The fake switchboard and pairing service: a program of its own, started by the tests, serving
// HTTPS on 127.0.0.1 (a port the system picks, a certificate made at start).
//
// Its first line on stdout is {"port": N, "ac": "<PEM file to trust>"}. Then it reads control
// commands on stdin, one JSON object a line, and answers each with one JSON line on stdout; it
// ends when stdin closes. Commands ("commande"):
//   compte        {utilisateur, motDePasse, lignes?}   adds or replaces an account
//   occupant      {utilisateur, jeton|null}            the occupant session the switchboard accepts
//   appairage     {code, statut?, corps}               the pairing service's answer to that code
//   incident      {methode?, chemin?, statut?, corps?|corps_hex?, entetes?, delai_ms?, couper?, taille?,
//                 fois?}
//                 the next matching requests (fois: how many, 0 for all) get that instead
//   sans_incident                                      removes every incident
//   donnee        {nom, valeur}                        sets one of the office's data and wakes
//                                                      the held long-polls
//   lire          {nom, utilisateur?}                  one of the office's data ("lignes": the
//                                                      account's lines)
//   requetes                                           every request received so far
//   changer                                            wakes the held long-polls

#include "bureau.hpp"


int main() {
    using namespace quorlin::faux;
    ServeurHttps serveur;
    standard::Bureau bureau;

    // Anything not served answers as a relay without that function: 404 in JSON, behind the
    // same checks as every station endpoint.
    standard::ajouter_point(serveur, bureau, "", "", standard::Acces::Poste,
                            [](standard::Bureau&, const RequeteRecue&, const std::string&) {
                                return standard::json(404, {{"erreur", "chemin inconnu"}});
                            });
    standard::enregistrer_appairage(serveur, bureau);
    standard::enregistrer_annuaire(serveur, bureau);
    standard::enregistrer_messages(serveur, bureau);
    standard::enregistrer_messagerie(serveur, bureau);
    standard::enregistrer_presence(serveur, bureau);
    standard::enregistrer_occupants(serveur, bureau);
    standard::enregistrer_appels_standard(serveur, bureau);
    standard::enregistrer_visio(serveur, bureau);

    standard::servir_commandes(serveur, [&](const standard::Json& commande) { return bureau.commander(commande); });
}
