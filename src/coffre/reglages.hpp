#pragma once
// The user's settings: one record, Reglages, kept as the pretty JSON document reglages.json in
// the data folder. The core holds the record and writes a copy after every change; the page
// changes it by laying a partial object over the current settings and reading the result back
// with the file's own rules.
//
// Reading is strict and total: one bad member makes the whole document unreadable, nothing is
// normalised (texts are kept as given, a volume above 100 stays), and a member that is missing
// takes the default below, except demarrageAutoImpose, which then reads false so that launch at
// log-on is imposed once on a file that predates the mark. The record and each part may also be
// given as an array of their values in declaration order; the program never writes that form.
//
// The TURN password is kept in the vault (entry turn-mot-de-passe): the record in memory holds an
// empty reseau.turnMotDePasse, which the file then leaves out. The one exception is a password
// that an older version left in the file and that the vault has refused so far: it stays in the
// record and in the file, and the move is tried again at each start.

#include "coffre/coffre.hpp"
#include "commun/json.hpp"
#include "commun/json_temps.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"
#include "standard/modeles/annuaire.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::coffre::reglages {

using commun::json::champ;
using commun::json::FormeTableau;
using commun::json::OptionsRecord;
using standard::modeles::annuaire::PolitiqueEnregistrement;

// The office-management service's address, the default of adresseIdentification: its scheme and
// host, no path, no trailing "/".
inline constexpr std::string_view ADRESSE_VELMORAND = "https://velmorand.quorlin.re";

// What the page is shown in place of a stored TURN password; never a password itself.
inline constexpr std::string_view MASQUE_MOT_DE_PASSE = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

inline constexpr std::string_view RACCOURCI_TRANSFERER_PAR_DEFAUT = "Ctrl+Alt+T";

enum class Theme { Systeme, Clair, Sombre };
inline constexpr auto noms(const Theme*) {
    return std::array<std::string_view, 3>{"systeme", "clair", "sombre"};
}

enum class GenreDestinataire { Conseiller, Agence, Poste, Contact };
inline constexpr auto noms(const GenreDestinataire*) {
    return std::array<std::string_view, 4>{"conseiller", "agence", "poste", "contact"};
}

// Accelerators such as "Ctrl+Alt+D", as the global-shortcut layer registers them.
struct Raccourcis {
    std::string decrocher = "Ctrl+Alt+D";
    std::string raccrocher = "Ctrl+Alt+H";
    std::string muet = "Ctrl+Alt+M";
    std::string composer = "Ctrl+Alt+K";
    std::string transferer = std::string(RACCOURCI_TRANSFERER_PAR_DEFAUT);
    bool operator==(const Raccourcis&) const = default;
};
inline constexpr auto champs(const Raccourcis*) {
    using R = Raccourcis;
    return std::tuple{champ("decrocher", &R::decrocher).requis(),
                      champ("raccrocher", &R::raccrocher).requis(),
                      champ("muet", &R::muet).requis(),
                      champ("composer", &R::composer).requis(),
                      // Added after the first four: files from before it lack the key.
                      champ("transferer", &R::transferer).manquant(RACCOURCI_TRANSFERER_PAR_DEFAUT)};
}
inline constexpr OptionsRecord options_record(const Raccourcis*) {
    return {.nom = "Raccourcis", .tableau = FormeTableau::acceptee};
}

// Device identifiers from the device list; none is the system's default device.
struct ChoixPeripheriques {
    std::optional<std::string> micro;
    std::optional<std::string> hautParleur;
    std::optional<std::string> sonnerie;
    bool operator==(const ChoixPeripheriques&) const = default;
};
inline constexpr auto champs(const ChoixPeripheriques*) {
    using R = ChoixPeripheriques;
    return std::tuple{champ("micro", &R::micro), champ("hautParleur", &R::hautParleur),
                      champ("sonnerie", &R::sonnerie)};
}
inline constexpr OptionsRecord options_record(const ChoixPeripheriques*) {
    return {.nom = "ChoixPeripheriques", .tableau = FormeTableau::complete};
}

struct Favori {
    std::string nom;
    std::string numero;
    bool operator==(const Favori&) const = default;
};
inline constexpr auto champs(const Favori*) {
    return std::tuple{champ("nom", &Favori::nom).requis(), champ("numero", &Favori::numero).requis()};
}
inline constexpr OptionsRecord options_record(const Favori*) {
    return {.nom = "Favori", .tableau = FormeTableau::acceptee};
}

// Network settings handed to the SIP engine.
struct Reseau {
    std::string stun;
    std::string turn;
    std::string turnUtilisateur;
    std::string turnMotDePasse;  // empty in memory: the password lives in the vault
    bool ice = false;
    std::uint32_t keepalive = 0;  // seconds between keep-alives; 0 sends none
    bool operator==(const Reseau&) const = default;
};
inline constexpr auto champs(const Reseau*) {
    using R = Reseau;
    return std::tuple{champ("stun", &R::stun), champ("turn", &R::turn),
                      champ("turnUtilisateur", &R::turnUtilisateur),
                      champ("turnMotDePasse", &R::turnMotDePasse).omis_si_vide(),
                      champ("ice", &R::ice), champ("keepalive", &R::keepalive)};
}
inline constexpr OptionsRecord options_record(const Reseau*) {
    return {.nom = "Reseau", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}

// Quiet hours: times of day "hh:mm" on the 24-hour clock; the span may cross midnight.
struct HeuresCalmes {
    bool actif = false;
    std::string debut = "20:00";
    std::string fin = "07:00";
    bool operator==(const HeuresCalmes&) const = default;
};
inline constexpr auto champs(const HeuresCalmes*) {
    using R = HeuresCalmes;
    return std::tuple{champ("actif", &R::actif), champ("debut", &R::debut), champ("fin", &R::fin)};
}
inline constexpr OptionsRecord options_record(const HeuresCalmes*) {
    return {.nom = "HeuresCalmes", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}

struct StatutDestinataire {
    std::string libelle;
    std::string ton;
    std::optional<std::string> note;
    std::optional<std::string> jusqua;
    std::optional<std::string> avertissement;
    bool operator==(const StatutDestinataire&) const = default;
};
inline constexpr auto champs(const StatutDestinataire*) {
    using R = StatutDestinataire;
    return std::tuple{champ("libelle", &R::libelle), champ("ton", &R::ton), champ("note", &R::note),
                      champ("jusqua", &R::jusqua), champ("avertissement", &R::avertissement)};
}
inline constexpr OptionsRecord options_record(const StatutDestinataire*) {
    return {.nom = "StatutDestinataire", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}

// One of the user's own transfer destinations.
struct Destinataire {
    std::string nom;
    std::string numero;  // a number or a SIP address
    GenreDestinataire genre = GenreDestinataire::Conseiller;
    std::optional<std::string> agence;
    std::optional<std::string> groupe;
    std::optional<std::string> organisation;
    bool transfertsSeulement = false;
    std::optional<bool> joignable;  // none while unknown
    std::optional<StatutDestinataire> statut;
    bool operator==(const Destinataire&) const = default;
};
inline constexpr auto champs(const Destinataire*) {
    using R = Destinataire;
    return std::tuple{champ("nom", &R::nom).requis(),
                      champ("numero", &R::numero).requis(),
                      champ("genre", &R::genre).par_defaut(),
                      champ("agence", &R::agence).omis_si_vide(),
                      champ("groupe", &R::groupe).omis_si_vide(),
                      champ("organisation", &R::organisation).omis_si_vide(),
                      champ("transfertsSeulement", &R::transfertsSeulement).par_defaut().omis_si_vide(),
                      champ("joignable", &R::joignable).omis_si_vide(),
                      champ("statut", &R::statut).omis_si_vide()};
}
inline constexpr OptionsRecord options_record(const Destinataire*) {
    return {.nom = "Destinataire", .tableau = FormeTableau::acceptee};
}

// The member initialisers are the defaults (reglages_par_defaut).
struct Reglages {
    Theme theme = Theme::Systeme;
    PolitiqueEnregistrement enregistrement = PolitiqueEnregistrement::Jamais;
    bool supprimerApresEnvoi = true;
    std::string numeroNox;
    bool ouvrirFicheAutomatiquement = false;
    bool notifications = true;
    bool demarrerAvecWindows = true;
    bool demarrageAutoImpose = true;
    bool miniToujoursDessus = true;
    Raccourcis raccourcis;
    ChoixPeripheriques peripheriques;
    std::string indicatif = "+262";
    std::vector<Favori> favoris;
    bool miseAJourAuto = true;
    Reseau reseau;
    std::string renvoi;
    bool nePasDeranger = false;
    std::optional<commun::temps::Instant> nePasDerangerJusqua;
    std::string mobileRenvoi;
    bool renvoiMobileSiSansReponse = false;
    std::uint8_t volumeSonnerie = 70;  // percent; users treat more than 100 as 100
    std::int8_t gainMicro = 0;         // decibels
    std::vector<Destinataire> annuaireTransfert;
    bool identificationAppelant = true;
    std::string adresseIdentification = std::string(ADRESSE_VELMORAND);
    std::optional<std::string> ligneSortante;
    std::string presence = "disponible";
    std::optional<std::string> presenceNote;
    std::optional<std::string> presenceJusqua;  // kept as the status command accepted it
    std::string sonnerieMotif = "carillon";
    HeuresCalmes heuresCalmes;
    bool grandTexte = false;
    bool doubleAppel = true;
    bool operator==(const Reglages&) const = default;
};
inline constexpr auto champs(const Reglages*) {
    using R = Reglages;
    return std::tuple{
        champ("theme", &R::theme),
        champ("enregistrement", &R::enregistrement),
        champ("supprimerApresEnvoi", &R::supprimerApresEnvoi),
        champ("numeroNox", &R::numeroNox),
        champ("ouvrirFicheAutomatiquement", &R::ouvrirFicheAutomatiquement),
        champ("notifications", &R::notifications),
        champ("demarrerAvecWindows", &R::demarrerAvecWindows),
        champ("demarrageAutoImpose", &R::demarrageAutoImpose).manquant(false),
        champ("miniToujoursDessus", &R::miniToujoursDessus),
        champ("raccourcis", &R::raccourcis),
        champ("peripheriques", &R::peripheriques),
        champ("indicatif", &R::indicatif),
        champ("favoris", &R::favoris),
        champ("miseAJourAuto", &R::miseAJourAuto),
        champ("reseau", &R::reseau),
        champ("renvoi", &R::renvoi),
        champ("nePasDeranger", &R::nePasDeranger),
        champ("nePasDerangerJusqua", &R::nePasDerangerJusqua),
        champ("mobileRenvoi", &R::mobileRenvoi),
        champ("renvoiMobileSiSansReponse", &R::renvoiMobileSiSansReponse),
        champ("volumeSonnerie", &R::volumeSonnerie),
        champ("gainMicro", &R::gainMicro),
        champ("annuaireTransfert", &R::annuaireTransfert),
        champ("identificationAppelant", &R::identificationAppelant),
        champ("adresseIdentification", &R::adresseIdentification),
        champ("ligneSortante", &R::ligneSortante),
        champ("presence", &R::presence),
        champ("presenceNote", &R::presenceNote),
        champ("presenceJusqua", &R::presenceJusqua),
        champ("sonnerieMotif", &R::sonnerieMotif),
        champ("heuresCalmes", &R::heuresCalmes),
        champ("grandTexte", &R::grandTexte),
        champ("doubleAppel", &R::doubleAppel)};
}
inline constexpr OptionsRecord options_record(const Reglages*) {
    return {.nom = "Reglages", .tableau = FormeTableau::acceptee, .manquants_par_defaut = true};
}

inline Reglages reglages_par_defaut() { return {}; }
inline HeuresCalmes heures_calmes_par_defaut() { return {}; }

// Reads a whole reglages.json; the fault carries the reader's line and column.
commun::Resultat<Reglages, commun::json::ErreurJson> lire_reglages(std::string_view octets);

// Writes the whole record to `chemin` (reglages.json) through reglages.tmp, replacing it
// atomically; on failure the file keeps its previous content and the write's error is answered.
// A document in place that does not read as settings is first kept beside as a reglages.illisible
// copy; the write is refused when no copy could be kept.
inline constexpr std::string_view ILLISIBLE_GARDE =
    "Les réglages n'ont pas pu être enregistrés : le fichier actuel, illisible, n'a pas pu être mis de côté.";
commun::Resultat<void> enregistrer_reglages(const std::filesystem::path& chemin, const Reglages& reglages);

// The settings at start-up, from reglages.json at `chemin`:
//   1. a missing file gives the defaults; so does a file that cannot be read, is not a regular
//      file, holds more than 1 MiB or does not read as settings, which is left untouched (the
//      first write over it keeps a reglages.illisible copy beside it, numbered, never over an
//      earlier one);
//   2. settings without the mark demarrageAutoImpose have launch at log-on switched on and the
//      mark set, and the file is written;
//   3. a TURN password found in the file is moved into the vault and the file written without
//      it; when the vault refuses, the password stays in the record and in the file until a
//      later start succeeds. A value equal to the mask is dropped.
// Failed writes are ignored: the settings in memory stand.
Reglages reglages_demarrage(const std::filesystem::path& chemin, coffre::Coffre& coffre);

// ----- Settings changes from the page ------------------------------------------------------
//
// A change is applied as a whole record: the current settings as a value (valeur_reglages),
// the page's partial value laid over it (commun::json::fusionner_json), the result read back by
// the file's rules (reglages_depuis_valeur).

// The settings as the value of their document: the same keys and forms as the file.
commun::json::Valeur valeur_reglages(const Reglages& reglages);

// Reads a merged value back as complete settings; the fault is its one-line description, without
// position ("missing field `numero`"), which the command shows after "Réglage invalide : ".
commun::Resultat<Reglages> reglages_depuis_valeur(commun::json::Valeur valeur);

// Whether the page's own value (before the merge) names reseau.turnMotDePasse, in the object or
// the array form. The read-back settings cannot tell a password left out from one cleared with
// an empty text, and only a named one may change the vault entry.
bool nomme_mot_de_passe_turn(const commun::json::Valeur& page);

inline bool memes_peripheriques(const ChoixPeripheriques& avant, const ChoixPeripheriques& apres) {
    return avant == apres;
}
inline bool meme_reseau(const Reseau& avant, const Reseau& apres) { return avant == apres; }

}  // namespace quorlin::coffre::reglages
