// The fake office service: a program of its own, started by the tests, serving HTTPS on
// 127.0.0.1 (a port the system picks, a certificate made at start).
//
// Its first line on stdout is {"port": N, "ac": "<PEM file to trust>"}. Then it reads control
// commands on stdin, one JSON object a line, and answers each with one JSON line; it ends when
// stdin closes. Its own commands ("commande"):
//   poste                 {identifiant, cle}          a paired station and its signing key
//   appairage             {code, statut?, corps}      the answer to that pairing code (served once)
//   etat                  {corps}                     the answer to GET /etat
//   reponse_evenement     {type, corps}               the answer to events of that type
//   televersement         {morceauMax?, terminer?}    the largest chunk, the finish's answer
//   couper_televersement  {a}                         drop the connection once an upload holds `a`
//                                                     bytes, and the client's immediate retry too
//   retarder              {ms}                        the next event is kept at once, answered late
//   cle_api               {cle?}                      the API key the caller-id API accepts (none: no key)
//   identification        {numero, corps}             the lookup's reply for that number
//   api                   {chemin, statut?, corps}    the reply of "/recherche", "/fil" or "/membres"
//   fiche, contact        {statut?, corps}            the station API's card and contact replies
//   cabinet                                           what it keeps: events, duplicates, notes,
//                                                     uploads (with the SHA-256 of their bytes)
// and those of the fake switchboard's office: incident, sans_incident, requetes, donnee, lire.

#include "cabinet.hpp"


int main() {
    using namespace quorlin::faux;
    ServeurHttps serveur;
    standard::Bureau bureau;
    velmorand::Cabinet cabinet;

    velmorand::enregistrer_appairage(serveur, bureau, cabinet);
    velmorand::enregistrer_evenements(serveur, bureau, cabinet);
    velmorand::enregistrer_enregistrements(serveur, bureau, cabinet);
    velmorand::enregistrer_identification(serveur, bureau, cabinet);

    standard::servir_commandes(serveur, [&](const standard::Json& commande) {
        auto propre = velmorand::commander(bureau, cabinet, commande);
        return propre ? *propre : bureau.commander(commande);
    });
}
