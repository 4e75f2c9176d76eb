// The fake end-to-end relay as a program of its own, started by the tests: HTTPS on 127.0.0.1 (a
// port the system picks, a certificate made at start), every path under "/comptes/v2/e2e", each
// request's account named by its bearer token.
//
// Its first line on stdout is {"port": N, "ac": "<PEM file to trust>"}. Then it reads control
// commands on stdin, one JSON object a line, and answers each with one JSON line on stdout; it
// ends when stdin closes. Commands ("commande"):
//   jeton      {jeton, compte}          the bearer token that names an account
//   revoquer   {compte, appareil}       the account's owner removes one of its devices (no longer listed)
//   injecter   {conversation, expediteur, genre, contenu}
//                                       a forged message stored without any check; answers its rang
//   etat       {conversation}           {epoque, membres, messages}
//   reinitialiser {compte}              the account service reset the account (new master key next)
//   remplacement  {compte, cle}         a replacement of the account's master key is pending
//   lien       {forme, nature}          the reputation list knows this link form
//   alterer_piece {id}                  one byte of a stored attachment flipped; answers {ok}
//   requetes                            every request received so far
//   refus                               why each refused request was refused

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "faux/relais_e2e.hpp"
#include "faux/serveur_https.hpp"

int main() {
    using namespace quorlin::faux;
    using Json = RelaisE2e::Json;
    ServeurHttps serveur;
    RelaisE2e relais;
    servir_relais_e2e(serveur, relais);

    std::cout << Json{{"port", serveur.port()}, {"ac", serveur.fichier_ac()}}.dump() << std::endl;
    std::string ligne;
    while (std::getline(std::cin, ligne)) {
        Json reponse;
        try {
            const Json c = Json::parse(ligne);
            const std::string commande = c.at("commande");
            if (commande == "jeton") {
                relais.accepter_jeton(c.at("jeton"), c.at("compte"));
                reponse = {{"ok", true}};
            } else if (commande == "revoquer") {
                relais.revoquer(c.at("compte"), c.at("appareil"));
                reponse = {{"ok", true}};
            } else if (commande == "injecter") {
                reponse = {{"rang", relais.injecter(c.at("conversation"), c.at("expediteur"), c.at("genre"),
                                                    c.at("contenu"))}};
            } else if (commande == "reinitialiser") {
                relais.reinitialiser_compte(c.at("compte"));
                reponse = {{"ok", true}};
            } else if (commande == "remplacement") {
                relais.proposer_remplacement(c.at("compte"), c.at("cle"));
                reponse = {{"ok", true}};
            } else if (commande == "lien") {
                relais.noter_lien(c.at("forme"), c.at("nature"));
                reponse = {{"ok", true}};
            } else if (commande == "alterer_piece") {
                reponse = {{"ok", relais.alterer_piece(c.at("id"))}};
            } else if (commande == "etat") {
                const std::string conversation = c.at("conversation");
                reponse = {{"epoque", relais.epoque(conversation)},
                           {"membres", relais.membres(conversation)},
                           {"messages", relais.messages(conversation)}};
            } else if (commande == "requetes") {
                reponse = Json::array();
                for (const auto& r : relais.requetes())
                    reponse.push_back({{"compte", r.compte}, {"methode", r.methode}, {"chemin", r.chemin}, {"corps", r.corps}});
            } else if (commande == "refus") {
                reponse = relais.refus();
            } else {
                reponse = {{"erreur", "commande inconnue"}};
            }
        } catch (const std::exception& e) {
            reponse = Json{{"erreur", e.what()}};
        }
        std::cout << reponse.dump() << std::endl;
    }
    // Ends at once: a stop would wait for the clients' kept connections to time out.
    std::error_code ignoree;
    std::filesystem::remove_all(std::filesystem::path(serveur.fichier_ac()).parent_path(), ignoree);
    std::fflush(stdout);
    _exit(0);
}
