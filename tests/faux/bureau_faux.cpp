/*
 * Stands in for a desktop by keeping windows, tray, shortcuts and posted work in memory, and by
 * logging what it is asked to do for later inspection. One mutex guards the whole state, and the
 * getters return copies taken under it. A window, menu or shortcut handler is copied out under the
 * lock and called once it is released, so it can call back into the same object without deadlock.
 * Posted functions are likewise run unlocked, and only when executer_postes or executer is called.
 * The page answer at the end has its own mutex and a condition variable that wakes waiting
 * threads.
 */
#include "faux/bureau_faux.hpp"

#include <algorithm>

namespace quorlin::faux {

using commun::erreur;
using commun::Resultat;
using namespace plateforme::bureau;

Resultat<void> BureauFaux::creer_fenetre(const DescriptionFenetre& d) {
    std::lock_guard g(verrou_);
    if (fenetres_.contains(d.etiquette)) return erreur("une fenêtre de ce nom existe déjà");
    // The window starts with an empty handler, which fermer and detruire test for, until
    // sur_evenement sets one. The description in creees_ outlives the window, so a name created,
    // destroyed and created again appears there twice.
    fenetres_.emplace(d.etiquette, nullptr);
    creees_.push_back(d);
    operations_.push_back("creer " + d.etiquette);
    return {};
}

bool BureauFaux::existe(std::string_view etiquette) const {
    std::lock_guard g(verrou_);
    return fenetres_.find(etiquette) != fenetres_.end();
}

Resultat<void> BureauFaux::operation(std::string nom, std::string_view etiquette) {
    std::lock_guard g(verrou_);
    // An unknown window gives an error and leaves no trace in the log; for a known one,
    // redimensionner("main", 800, 600) logs "taille 800x600 main".
    if (fenetres_.find(etiquette) == fenetres_.end()) return erreur("fenêtre introuvable");
    operations_.push_back(nom + " " + std::string(etiquette));
    return {};
}

// Works in two locked steps with the handler called in between. An accepted close logs "fermer
// main" then "detruite main"; a refused one logs only the first.
Resultat<void> BureauFaux::fermer(std::string_view e) {
    GestionnaireFenetre gestionnaire;
    {
        std::lock_guard g(verrou_);
        auto it = fenetres_.find(e);
        if (it == fenetres_.end()) return erreur("fenêtre introuvable");
        operations_.push_back("fermer " + std::string(e));
        gestionnaire = it->second;
    }
    // A true answer means the handler refuses the close: the window stays, yet the call still
    // counts as a success. With no handler the window is destroyed straight away.
    if (gestionnaire && gestionnaire(EvenementFenetre::DemandeFermeture)) return {};
    {
        std::lock_guard g(verrou_);
        fenetres_.erase(fenetres_.find(e));
        operations_.push_back("detruite " + std::string(e));
    }
    // Sent after the erase, so a handler that calls existe for this window gets false.
    if (gestionnaire) gestionnaire(EvenementFenetre::Detruite);
    return {};
}

Resultat<void> BureauFaux::detruire(std::string_view e) {
    GestionnaireFenetre gestionnaire;
    {
        std::lock_guard g(verrou_);
        auto it = fenetres_.find(e);
        if (it == fenetres_.end()) return erreur("fenêtre introuvable");
        // Copied before the erase, which destroys the stored handler and invalidates the iterator.
        gestionnaire = it->second;
        fenetres_.erase(it);
        operations_.push_back("detruite " + std::string(e));
    }
    if (gestionnaire) gestionnaire(EvenementFenetre::Detruite);
    return {};
}

Resultat<void> BureauFaux::redimensionner(std::string_view e, int largeur, int hauteur) {
    return operation("taille " + std::to_string(largeur) + "x" + std::to_string(hauteur), e);
}

Resultat<void> BureauFaux::definir_pastille(std::string_view e, std::span<const std::uint8_t> rgba) {
    // operation takes the mutex itself and std::mutex is not recursive, so the lock here can only
    // be taken after it returns. An unknown window returns early and leaves the last image
    // unchanged.
    auto fait = operation(rgba.empty() ? "sans_pastille" : "pastille", e);
    if (!fait) return fait;
    std::lock_guard g(verrou_);
    pastille_.assign(rgba.begin(), rgba.end());
    return {};
}

std::vector<std::uint8_t> BureauFaux::pastille() const {
    std::lock_guard g(verrou_);
    return pastille_;
}

void BureauFaux::sur_evenement(std::string_view e, GestionnaireFenetre gestionnaire) {
    std::lock_guard g(verrou_);
    auto it = fenetres_.find(e);
    // Replaces any earlier handler; an unknown window is silently ignored, since the method has no
    // result to report it with.
    if (it != fenetres_.end()) it->second = std::move(gestionnaire);
}

void BureauFaux::emettre(std::string_view evenement, std::string_view charge) {
    std::lock_guard g(verrou_);
    evenements_.push_back({std::string(evenement), std::string(charge)});
}

Resultat<void> BureauFaux::creer_plateau(const DescriptionPlateau& d, GestionnaireMenu gestionnaire) {
    std::lock_guard g(verrou_);
    // Checked first, so a refused tray changes neither the stored description, the menu handler
    // nor the marks.
    if (echec_plateau_) return erreur("l'icône de la zone de notification n'a pas pu être créée");
    plateau_ = d;
    menu_ = std::move(gestionnaire);
    // Only items of the Case kind get an entry in coches_, which is how cocher and choisir later
    // tell them from plain items.
    for (const auto& e : d.elements)
        if (e.genre == GenreElement::Case) coches_[e.identifiant] = e.coche;
    return {};
}

void BureauFaux::cocher(std::string_view identifiant, bool coche) {
    std::lock_guard g(verrou_);
    auto it = coches_.find(std::string(identifiant));
    // Sets the mark without calling the menu handler, unlike choisir; an identifier with no mark
    // is ignored rather than added.
    if (it != coches_.end()) it->second = coche;
}

void BureauFaux::choisir(std::string_view identifiant) {
    GestionnaireMenu menu;
    {
        std::lock_guard g(verrou_);
        // A check item's mark toggles itself on each click.
        auto it = coches_.find(std::string(identifiant));
        if (it != coches_.end()) it->second = !it->second;
        // Copied after the toggle, so a handler that reads coches() sees the new mark: an item at
        // false is already true when its handler runs.
        menu = menu_;
    }
    if (menu) menu(identifiant);
}

Resultat<void> BureauFaux::ouvrir(std::string_view adresse) {
    std::lock_guard g(verrou_);
    if (echec_ouverture_) {
        // The failure serves once. Moving the text out leaves the optional engaged, so the reset
        // is what lets the next call succeed; the refused address is not recorded.
        std::string texte = std::move(*echec_ouverture_);
        echec_ouverture_.reset();
        return erreur(std::move(texte));
    }
    ouvertes_.emplace_back(adresse);
    return {};
}

void BureauFaux::notifier(std::string_view titre, std::string_view texte) {
    std::lock_guard g(verrou_);
    notifications_.emplace_back(titre, texte);
}

void BureauFaux::preferer_sombre(std::optional<bool> sombre) {
    std::lock_guard g(verrou_);
    operations_.push_back(!sombre ? "theme bureau" : *sombre ? "theme sombre" : "theme clair");
}

void BureauFaux::poster(std::function<void()> f) {
    std::lock_guard g(verrou_);
    postes_.push_back(std::move(f));
}

// Takes one function at a time from the front and runs it unlocked, so it may call poster. What it
// adds goes to the back and runs in this same call: two posted functions, the first posting a
// third, give 3. A function that keeps reposting itself would keep the loop from ending.
size_t BureauFaux::executer_postes() {
    size_t n = 0;
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard g(verrou_);
            if (postes_.empty()) return n;
            f = std::move(postes_.front());
            postes_.pop_front();
        }
        f();
        ++n;
    }
}

// Does not wait for quitter: it returns as soon as the queue is empty, with the stored code, or 0
// if none was set.
int BureauFaux::executer() {
    executer_postes();
    std::lock_guard g(verrou_);
    return code_.value_or(0);
}

void BureauFaux::quitter(int code) {
    std::lock_guard g(verrou_);
    // Only stores the code; functions still queued run all the same, and a later call replaces the
    // value.
    code_ = code;
}

commun::Resultat<std::uint32_t> BureauFaux::enregistrer_raccourci(std::string_view accelerateur) {
    auto forme = plateforme::bureau::accelerateur_gtk(accelerateur);
    if (!forme) return commun::erreur("raccourci illisible");
    std::lock_guard g(verrou_);
    // Registering the same form again returns its existing number, and this comes before the check
    // for taken ones, so prendre_raccourci does not affect a registration already made.
    if (auto it = raccourcis_.find(*forme); it != raccourcis_.end()) return it->second;
    if (std::find(pris_.begin(), pris_.end(), *forme) != pris_.end()) return commun::erreur("raccourci déjà pris");
    // Numbers start at 1 and the counter survives desenregistrer_raccourcis: after 1 and 2 are
    // cleared, the next registration gets 3, so an old number is not confused with a new one.
    raccourcis_.emplace(*forme, ++dernier_raccourci_);
    return dernier_raccourci_;
}

void BureauFaux::desenregistrer_raccourcis() {
    std::lock_guard g(verrou_);
    raccourcis_.clear();
    ++desenregistrements_;
}

void BureauFaux::sur_raccourci(plateforme::bureau::GestionnaireRaccourci gestionnaire) {
    std::lock_guard g(verrou_);
    gestionnaire_raccourci_ = std::move(gestionnaire);
}

void BureauFaux::prendre_raccourci(std::string_view accelerateur) {
    std::lock_guard g(verrou_);
    // Kept in the same form that enregistrer_raccourci compares; text that accelerateur_gtk cannot
    // read is kept as given.
    pris_.push_back(plateforme::bureau::accelerateur_gtk(accelerateur).value_or(std::string(accelerateur)));
}

void BureauFaux::presser(std::string_view accelerateur, bool presse) {
    plateforme::bureau::GestionnaireRaccourci gestionnaire;
    std::uint32_t identifiant = 0;
    {
        std::lock_guard g(verrou_);
        // The lookup uses the converted form, so different spellings that convert alike reach the
        // same registration. Nothing happens if it is not registered or no handler is set.
        auto it = raccourcis_.find(plateforme::bureau::accelerateur_gtk(accelerateur).value_or(""));
        if (it == raccourcis_.end() || !gestionnaire_raccourci_) return;
        identifiant = it->second;
        gestionnaire = gestionnaire_raccourci_;
    }
    gestionnaire(identifiant, presse);
}

std::vector<std::string> BureauFaux::raccourcis() const {
    std::lock_guard g(verrou_);
    std::vector<std::string> r;
    // The map yields the forms in sorted order, not in order of registration.
    for (const auto& [forme, identifiant] : raccourcis_) r.push_back(forme);
    return r;
}

int BureauFaux::desenregistrements() const {
    std::lock_guard g(verrou_);
    return desenregistrements_;
}

std::vector<std::string> BureauFaux::operations() const {
    std::lock_guard g(verrou_);
    return operations_;
}
std::vector<BureauFaux::Evenement> BureauFaux::evenements() const {
    std::lock_guard g(verrou_);
    return evenements_;
}
std::vector<DescriptionFenetre> BureauFaux::fenetres_creees() const {
    std::lock_guard g(verrou_);
    return creees_;
}
std::vector<std::string> BureauFaux::adresses_ouvertes() const {
    std::lock_guard g(verrou_);
    return ouvertes_;
}
std::vector<std::pair<std::string, std::string>> BureauFaux::notifications() const {
    std::lock_guard g(verrou_);
    return notifications_;
}
std::optional<DescriptionPlateau> BureauFaux::plateau() const {
    std::lock_guard g(verrou_);
    return plateau_;
}
std::map<std::string, bool> BureauFaux::coches() const {
    std::lock_guard g(verrou_);
    return coches_;
}
std::optional<int> BureauFaux::code_sortie() const {
    std::lock_guard g(verrou_);
    return code_;
}
void BureauFaux::faire_echouer_ouverture(std::string texte) {
    std::lock_guard g(verrou_);
    echec_ouverture_ = std::move(texte);
}

// Each settlement is counted but only the first is kept: resoudre followed by rejeter leaves the
// successful answer and a nombre() of 2, which lets a test detect a double answer.
void ReponseEnregistree::regler(bool ok, std::string json) {
    std::lock_guard g(verrou_);
    ++nombre_;
    if (reponse_) return;
    reponse_.emplace(ok, std::move(json));
    condition_.notify_all();
}

std::optional<std::pair<bool, std::string>> ReponseEnregistree::attendre(std::chrono::milliseconds delai) {
    std::unique_lock g(verrou_);
    // The predicate is tested before sleeping, so an answer given earlier returns at once, and a
    // spurious wake-up goes back to waiting.
    condition_.wait_for(g, delai, [this] { return reponse_.has_value(); });
    return reponse_;
}

bool ReponseEnregistree::reglee() const {
    std::lock_guard g(verrou_);
    return reponse_.has_value();
}

int ReponseEnregistree::nombre() const {
    std::lock_guard g(verrou_);
    return nombre_;
}

}  // namespace quorlin::faux
