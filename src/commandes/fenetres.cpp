/*
 * Answers the page's requests to open addresses, read the update manifest, switch to the small
 * call window, log its errors and collect pending links. The three opening commands each test the
 * address against their own rule before the desktop sees it. A page error is cleaned, made into a
 * line, written to standard error, then added to a file that is trimmed and rewritten whole. The
 * only lasting state kept here is the mutex around those rewrites; the rest belongs to the
 * application or the core.
 */
#include "commandes/fenetres.hpp"

#include "cadre/configuration.hpp"
#include "cadre/liens.hpp"
#include "coeur/coeur.hpp"
#include "cadre/pont.hpp"
#include "commandes/outils.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/json.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <mutex>

namespace quorlin::commandes::fenetres {
namespace {

namespace configuration = cadre::configuration;
namespace json = commun::json;
using json::Valeur;
using outils::nul_ou_refus;

// Counted in characters for one entry, while the two limits below are in bytes of the whole file.
// The gap between them means that a cut leaves about 32 000 bytes of room before the next one.
constexpr std::size_t CARACTERES_JOURNAL = 4000;
constexpr std::size_t SEUIL_JOURNAL = 64'000;
constexpr std::size_t RESTE_JOURNAL = 32'000;

ResultatCommande nul() { return Valeur(nullptr); }

// The mini window stays above the others as the settings say; without the core (which holds
// the settings) the setting's default, on, applies.
bool mini_toujours_dessus(cadre::application::Application& application) {
    if (!application.coeur) return true;
    std::lock_guard verrou(application.coeur->verrou);
    return application.coeur->etat.reglages.miniToujoursDessus;
}

}  // namespace

bool hote_autorise(std::string_view hote) {
    for (std::string_view domaine : HOTES_AUTORISES) {
        if (hote == domaine) return true;
        if (hote.size() > domaine.size() && hote.ends_with(domaine) &&
            hote[hote.size() - domaine.size() - 1] == '.')
            return true;
    }
    return false;
}

bool adresse_externe_permise(std::string_view adresse) {
    if (adresse.starts_with("tel:")) {
        // The four bytes of the prefix count, so 3 to 20 characters remain for the number.
        if (adresse.size() < 7 || adresse.size() > 24) return false;
        for (char c : adresse.substr(4))
            if (!((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#')) return false;
        return true;
    }
    auto url = commun::url::analyser_url(adresse);
    if (!url || url->schema != "https" || !url->utilisateur.empty()) return false;
    // "user@host" and "user:password@host" both leave user info; "@host" alone leaves none but
    // still hides a part of the address from whoever reads it.
    const auto autorite = adresse.substr(adresse.find("//") + 2);
    if (autorite.substr(0, autorite.find_first_of("/?#")).find('@') != std::string_view::npos)
        return false;
    return hote_autorise(url->hote);
}

bool adresse_du_cabinet(std::string_view adresse, std::string_view domaine) {
    // An empty domain is a prefix of every text, so the comparison below would accept any address
    // starting with "/".
    if (domaine.empty()) return false;
    if (adresse != domaine && !(adresse.starts_with(domaine) && adresse.substr(domaine.size()).starts_with('/')))
        return false;
    const auto url = commun::url::analyser_url(adresse);
    const auto cabinet = commun::url::analyser_url(domaine);
    return url && cabinet && url->utilisateur.empty() && commun::url::origine(*url) == commun::url::origine(*cabinet);
}

std::string nettoyer_texte_journal(std::string_view texte) {
    std::string propre;
    std::size_t gardes = 0;
    std::size_t position = 0;
    // lire_caractere moves position past one character and debut remembers where it began, so the
    // original bytes are copied whole. The limit counts characters kept from the input, not bytes
    // written, and dropped ones do not use it up: "a", line feed, tab, "b" gives "a | b" with
    // gardes at 3.
    while (position < texte.size() && gardes < CARACTERES_JOURNAL) {
        const std::size_t debut = position;
        const char32_t c = commun::texte::lire_caractere(texte, position);
        if (c == U'\n') {
            propre += " | ";
        } else if (commun::texte::est_controle(c)) {
            continue;
        } else {
            propre.append(texte.substr(debut, position - debut));
        }
        ++gardes;
    }
    return propre;
}

std::string ligne_journal(commun::temps::Instant instant, std::string_view texte_nettoye) {
    std::string heure = commun::temps::rfc3339_utc(instant);
    if (heure.ends_with('Z')) heure.replace(heure.size() - 1, 1, "+00:00");
    return heure + " [interface] " + std::string(texte_nettoye) + "\n";
}

std::string reduire_journal(std::string texte) {
    // The validity test comes first because the cut below relies on it; one bad byte discards the
    // whole former journal.
    if (!commun::texte::utf8_valide(texte)) return {};
    if (texte.size() <= SEUIL_JOURNAL) return texte;
    // A text of 70 000 bytes is first cut at 38 000; the loop then steps back over continuation
    // bytes, at most three in valid UTF-8, so slightly more than 32 000 bytes can remain. The cut
    // ignores line ends, so the first line kept may be partial.
    std::size_t coupe = texte.size() - RESTE_JOURNAL;
    while (coupe > 0 && (static_cast<unsigned char>(texte[coupe]) & 0xC0) == 0x80) --coupe;
    return texte.substr(coupe);
}

commun::Resultat<void> ajouter_au_journal(const std::filesystem::path& fichier, std::string_view ligne) {
    // Far above what the journal keeps (its threshold and one line); more is not read.
    constexpr std::size_t OCTETS_LUS_MAX = 1u << 20;
    static std::mutex un_a_la_fois;
    std::lock_guard garde(un_a_la_fois);
    auto lu = coffre::fichier_local::lire_fichier_stocke(fichier, OCTETS_LUS_MAX);
    // Trimmed before the new line is added, so the file may exceed the threshold by that one line.
    std::string texte = reduire_journal(std::move(lu.octets));
    texte.append(ligne);
    return coffre::fichier_local::ecrire_fichier_atomique(fichier, texte);
}

ResultatCommande lire_manifeste(std::string_view adresse, std::string_view version_locale,
                                std::optional<std::string> fichier_ac) {
    commun::http::ConfigurationClient configuration;
    configuration.delai_total = std::chrono::seconds(8);
    configuration.agent_utilisateur = "Quorlin-Ruziz/" + std::string(version_locale);
    configuration.fichier_ac = std::move(fichier_ac);
    auto client = commun::http::Client::creer(std::move(configuration));
    if (!client) return commun::erreur(client.erreur());
    commun::http::Requete requete;
    requete.url = std::string(adresse);
    auto reponse = (*client)->executer(std::move(requete));
    if (!reponse) return commun::erreur(reponse.erreur().message);
    // Other statuses go on to the JSON parser, where a body that is not JSON gives an error of its
    // own.
    if (reponse->statut >= 400 && reponse->statut <= 599)
        return commun::erreur(fmt::format("Le serveur a répondu {}.", reponse->statut));
    auto manifeste = json::analyser(reponse->texte());
    if (!manifeste) return commun::erreur("Réponse illisible : " + manifeste.erreur().texte());
    Valeur reponse_page = Valeur::object();
    reponse_page["manifeste"] = std::move(*manifeste);
    reponse_page["versionLocale"] = std::string(version_locale);
    return reponse_page;
}

ResultatCommande version_appli(ContexteCommande& contexte, const Arguments&) {
    return Valeur(std::string(contexte.application.contexte().version));
}

ResultatCommande ouvrir_url(ContexteCommande& contexte, const Arguments& arguments) {
    const auto url = arguments.lire<std::string>("url");
    auto coeur = outils::le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    std::optional<std::string> domaine;
    {
        // The address is copied under the lock, so that the lock is not held while the desktop
        // opens anything.
        std::lock_guard verrou((*coeur)->verrou);
        domaine = (*coeur)->etat.velmorand.velmorand_origine;
    }
    if (!domaine) return commun::erreur(std::string(NON_APPAIRE_VELMORAND));
    if (!adresse_du_cabinet(url, *domaine)) return commun::erreur(std::string(HORS_DU_CABINET));
    return nul_ou_refus(contexte.application.bureau().ouvrir(url));
}

ResultatCommande ouvrir_externe(ContexteCommande& contexte, const Arguments& arguments) {
    const auto url = arguments.lire<std::string>("url");
    if (!adresse_externe_permise(url)) return commun::erreur("Adresse refusée.");
    if (!contexte.application.bureau().ouvrir(url)) return commun::erreur("L'adresse ne s'ouvre pas.");
    return nul();
}

ResultatCommande ouvrir_maj(ContexteCommande& contexte, const Arguments& arguments) {
    const auto url = arguments.lire<std::string>("url");
    // The folder matches as a prefix, the application page only as a whole address.
    if (!url.starts_with(configuration::DOSSIER_MAJ) && url != configuration::PAGE_APPLICATION)
        return commun::erreur(std::string(TEXTE_REFUS_MAJ));
    auto ouvert = contexte.application.bureau().ouvrir(url);
    if (!ouvert) return commun::erreur(ouvert.erreur());
    return nul();
}

ResultatCommande manifeste_maj(ContexteCommande& contexte, const Arguments&) {
    // The same manifest the self-update reads, wherever its setting points.
    const auto& reglages = contexte.application.reglages_maj;
    return lire_manifeste(reglages.manifeste, contexte.application.contexte().version, reglages.fichier_ac);
}

ResultatCommande installer_maj(ContexteCommande&, const Arguments& arguments) {
    const auto url = arguments.lire<std::string>("url");
    // Both paths answer an error; the address only decides which text the page gets.
    if (url.starts_with(configuration::DOSSIER_MAJ))
        return commun::erreur(std::string(TEXTE_MAJ_ANDROID));
    return commun::erreur(std::string(TEXTE_REFUS_MAJ));
}

ResultatCommande etat_maj(ContexteCommande&, const Arguments&) {
    return commun::erreur(std::string(TEXTE_MAJ_ANDROID));
}

ResultatCommande mini_fenetre(ContexteCommande& contexte, const Arguments& arguments) {
    auto& application = contexte.application;
    auto& bureau = application.bureau();
    if (arguments.lire<bool>("active")) {
        // An existing window is shown as it is; the setting for staying on top is read only when
        // one is created. The main window is hidden last, so a failed creation returns without
        // hiding it.
        if (bureau.existe("mini")) {
            (void)bureau.montrer("mini");
        } else {
            auto cree = bureau.creer_fenetre(
                configuration::fenetre_mini(mini_toujours_dessus(application)));
            if (!cree) return commun::erreur(cree.erreur());
        }
        (void)bureau.cacher("main");
    } else {
        if (bureau.existe("mini")) (void)bureau.fermer("mini");
        cadre::pont::afficher_fenetre_principale(application);
    }
    return nul();
}

ResultatCommande journaliser_erreur(ContexteCommande& contexte, const Arguments& arguments) {
    const std::string ligne = ligne_journal(commun::temps::maintenant(),
                                            nettoyer_texte_journal(arguments.lire<std::string>("texte")));
    // Straight to standard error, as the page wrote it: a missing stream changes nothing.
    for (std::size_t fait = 0; fait < ligne.size();) {
        // A write may take only part of the line, so fait advances by what was accepted and the
        // rest is tried again. An interrupted call is repeated; another error or a zero ends the
        // loop without failing the command.
        const ssize_t n = ::write(2, ligne.data() + fait, ligne.size() - fait);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fait += static_cast<std::size_t>(n);
    }
    // Without a data folder the line goes to standard error only, and the command still succeeds.
    if (contexte.application.dossier_donnees)
        return nul_ou_refus(ajouter_au_journal(*contexte.application.dossier_donnees / "erreurs-interface.log", ligne));
    return nul();
}

ResultatCommande lien_v2_en_attente(ContexteCommande& contexte, const Arguments&) {
    auto lien = contexte.application.liens_en_attente.prendre_v2();
    if (!lien) return nul();
    // The link is serialised to text and parsed back to get a JSON value; valeur() is called
    // unchecked, so that text must be valid JSON.
    return json::analyser(cadre::liens::serialiser_lien_v2(*lien)).valeur();
}

ResultatCommande lien_appel_en_attente(ContexteCommande& contexte, const Arguments&) {
    auto numero = contexte.application.liens_en_attente.prendre_appel();
    if (!numero) return nul();
    return Valeur(std::move(*numero));
}

}  // namespace quorlin::commandes::fenetres
