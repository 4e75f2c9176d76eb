#pragma once
// The caller card ("fiche") from the station's signed API: read from the service's reply with its
// own members strict and its lists tolerant (bounded, unreadable entries skipped), written for the
// page, its links kept on the service's own site. Read straight into the page's form: the card is
// only ever carried to the page.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "velmorand/api.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::velmorand::fiche {

using commun::json::Valeur;

// The card of a reply body (one JSON value, white space around it allowed), in the page's form;
// none when the card itself is unreadable.
std::optional<Valeur> lire_fiche_client(std::string_view texte);

// The empty card: nothing available, every text null, every list empty, no client.
Valeur fiche_vide();

// The card's links (url, urlNouvelleTache, urlNouveauRdv, urlEcrire, each household member's url)
// kept on the origin, and the client's name as the card's when it has none.
void securiser_liens_fiche(std::string_view origine, Valeur& fiche);

// One signed GET of a card ("/fiche?…", query encoded).
commun::Resultat<Valeur, api::ErreurVelmorand> demander_fiche(const api::AccesVelmorand& acces, std::string_view chemin);

// An identifier `fiche_client` sends: 8 to 40 bytes of letters, digits, "-" and "_".
bool identifiant_client_valide(std::string_view id);

}  // namespace quorlin::velmorand::fiche
