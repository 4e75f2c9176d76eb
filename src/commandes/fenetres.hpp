#pragma once
// Window, link, update and journal commands of the page: addresses handed to the browser only
// under strict rules, the program's version and the published update manifest, the compact call
// window, and the page's own error journal.

#include "cadre/aiguillage.hpp"
#include "commun/http.hpp"
#include "commun/temps.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::commandes::fenetres {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

// Hosts that ouvrir_externe may open, each with its subdomains: the maker's two web domains, the
// office service, the electronic-signature service's two domains, the map tiles.
inline constexpr std::array<std::string_view, 6> HOTES_AUTORISES = {
    "quorlin.re", "quorlin.fr", "velmorand.fr", "yousign.com", "yousign.app", "openstreetmap.org"};

inline constexpr std::string_view NON_APPAIRE_VELMORAND = "Poste non appairé à Velmorand.";
inline constexpr std::string_view HORS_DU_CABINET = "Adresse refusée : elle n'appartient pas au cabinet appairé.";
inline constexpr std::string_view TEXTE_REFUS_MAJ =
    "Adresse refusée : elle n'est pas sur le dossier des mises à jour.";
inline constexpr std::string_view TEXTE_MAJ_ANDROID =
    "La mise à jour dans l'application n'existe que sur Android.";

// The host equals an allowed domain or ends with "." and one of them; byte for byte, on the host
// as URL parsing gives it.
bool hote_autorise(std::string_view hote);

// The address ouvrir_externe may open: a "tel:" URI of 7 to 24 bytes made of digits, "+", "*"
// and "#" after its prefix, or an https address without user name or password on an allowed host.
bool adresse_externe_permise(std::string_view adresse);

// The address ouvrir_url may open: the paired office service's address `domaine` itself, or that
// address followed by "/" and a path. The address must also read as a URL on the very same
// origin, without user name: a text that only starts like the office's address is not enough.
bool adresse_du_cabinet(std::string_view adresse, std::string_view domaine);

// ---- Page-error journal ----

// The text of one journal line: control characters dropped (U+0000 to U+001F but the line
// feed, U+007F to U+009F), at most 4000 characters kept, each line feed written " | ".
std::string nettoyer_texte_journal(std::string_view texte);
// "<UTC RFC 3339 time with +00:00> [interface] <texte>\n"
std::string ligne_journal(commun::temps::Instant instant, std::string_view texte_nettoye);
// The journal's former text before a line is added: empty unless valid UTF-8; over 64 000 bytes,
// its last 32 000 bytes (the cut moved back to the start of a character).
std::string reduire_journal(std::string texte);
// Appends the line to the journal file, rewriting it whole; the failed write's text. A journal
// that is not a regular file, or far longer than it is ever kept, starts afresh. Appends are
// serialised within the process, so no line is lost to a concurrent one.
commun::Resultat<void> ajouter_au_journal(const std::filesystem::path& fichier, std::string_view ligne);

// ---- Update manifest ----

// GET the manifest at `adresse` with an 8 s time-out: {manifeste, versionLocale}; the client's
// error texts otherwise. `fichier_ac` replaces the system's authorities (tests).
ResultatCommande lire_manifeste(std::string_view adresse, std::string_view version_locale,
                                std::optional<std::string> fichier_ac = std::nullopt);

// ---- Command bodies ----
ResultatCommande version_appli(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_url(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_externe(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_maj(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande manifeste_maj(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande installer_maj(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande etat_maj(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande mini_fenetre(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande journaliser_erreur(ContexteCommande& contexte, const Arguments& arguments);
// The pending account-service link ({"genre", "jeton"}) or null; taken, so asked once.
ResultatCommande lien_v2_en_attente(ContexteCommande& contexte, const Arguments& arguments);
// The number a link asks to call, for the user to confirm, or null; taken, so asked once.
ResultatCommande lien_appel_en_attente(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::fenetres
