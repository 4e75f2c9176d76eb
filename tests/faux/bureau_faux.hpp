#pragma once
// A desktop that records what the program asks of it: windows and their operations, events sent
// to the page, addresses opened, notifications, the tray. Work posted to the main loop waits in a
// queue until the test runs it (executer_postes), so tests choose when the "main loop" turns.
//
// Also a page answer that records how the page's call was settled, and can be waited for when a
// task answers it.

#include "faux/attente.hpp"
#include "plateforme/bureau.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::faux {

class BureauFaux final : public plateforme::bureau::Bureau {
public:
    struct Evenement {
        std::string nom;
        std::string charge;
    };

    commun::Resultat<void> creer_fenetre(const plateforme::bureau::DescriptionFenetre& d) override;
    bool existe(std::string_view etiquette) const override;
    commun::Resultat<void> montrer(std::string_view e) override { return operation("montrer", e); }
    commun::Resultat<void> cacher(std::string_view e) override { return operation("cacher", e); }
    commun::Resultat<void> minimiser(std::string_view e) override { return operation("minimiser", e); }
    commun::Resultat<void> deminimiser(std::string_view e) override {
        return operation("deminimiser", e);
    }
    commun::Resultat<void> focaliser(std::string_view e) override { return operation("focaliser", e); }
    // Runs the window's handler; a close it does not refuse destroys the window.
    commun::Resultat<void> fermer(std::string_view e) override;
    // Destroys the window without asking its handler, which then sees it destroyed.
    commun::Resultat<void> detruire(std::string_view e) override;
    commun::Resultat<void> garder_dessus(std::string_view e, bool dessus) override {
        return operation(dessus ? "dessus" : "plus_dessus", e);
    }
    commun::Resultat<void> demander_attention(std::string_view e, bool attention) override {
        return operation(attention ? "attention" : "plus_attention", e);
    }
    commun::Resultat<void> redimensionner(std::string_view e, int largeur, int hauteur) override;
    commun::Resultat<void> commencer_deplacement(std::string_view e) override {
        return operation("deplacer", e);
    }
    // Records "pastille {e}" or "sans_pastille {e}" and keeps the image.
    commun::Resultat<void> definir_pastille(std::string_view e, std::span<const std::uint8_t> rgba) override;
    void sur_evenement(std::string_view e, plateforme::bureau::GestionnaireFenetre g) override;
    void emettre(std::string_view evenement, std::string_view charge) override;
    commun::Resultat<void> creer_plateau(const plateforme::bureau::DescriptionPlateau& d,
                                         plateforme::bureau::GestionnaireMenu g) override;
    void cocher(std::string_view identifiant, bool coche) override;
    commun::Resultat<void> ouvrir(std::string_view adresse) override;
    void notifier(std::string_view titre, std::string_view texte) override;
    // Records "theme sombre", "theme clair" or "theme bureau" (the desktop's preference).
    void preferer_sombre(std::optional<bool> sombre) override;
    void poster(std::function<void()> f) override;
    int executer() override;
    void quitter(int code) override;
    // Accepts what accelerateur_gtk reads, unless a test said another program holds it.
    commun::Resultat<std::uint32_t> enregistrer_raccourci(std::string_view accelerateur) override;
    void desenregistrer_raccourcis() override;
    void sur_raccourci(plateforme::bureau::GestionnaireRaccourci g) override;

    // Another program holds this accelerator (in GTK's form of the settings' text).
    void prendre_raccourci(std::string_view accelerateur);
    // The user presses (and releases) the accelerator: its handler runs when it is registered.
    void presser(std::string_view accelerateur, bool presse = true);
    // The accelerators registered now, in GTK's form, and how many registration rounds began
    // (each desenregistrer_raccourcis begins one).
    std::vector<std::string> raccourcis() const;
    int desenregistrements() const;

    // Runs what was posted, in order (also what those functions post); answers how many ran.
    size_t executer_postes();
    // Chooses the menu item as the user would.
    void choisir(std::string_view identifiant);

    // What happened, in order ("cacher main", "dessus main", …).
    std::vector<std::string> operations() const;
    std::vector<Evenement> evenements() const;
    std::vector<plateforme::bureau::DescriptionFenetre> fenetres_creees() const;
    std::vector<std::string> adresses_ouvertes() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::optional<plateforme::bureau::DescriptionPlateau> plateau() const;
    std::map<std::string, bool> coches() const;
    std::optional<int> code_sortie() const;
    // The last badge image set (empty once removed).
    std::vector<std::uint8_t> pastille() const;

    // The next ouvrir() fails with this text.
    void faire_echouer_ouverture(std::string texte);
    // The next creer_plateau() fails.
    void faire_echouer_plateau() { echec_plateau_ = true; }

private:
    commun::Resultat<void> operation(std::string nom, std::string_view etiquette);

    mutable std::mutex verrou_;
    std::map<std::string, plateforme::bureau::GestionnaireFenetre, std::less<>> fenetres_;
    std::vector<plateforme::bureau::DescriptionFenetre> creees_;
    std::vector<std::string> operations_;
    std::vector<Evenement> evenements_;
    std::vector<std::string> ouvertes_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::optional<plateforme::bureau::DescriptionPlateau> plateau_;
    plateforme::bureau::GestionnaireMenu menu_;
    std::map<std::string, bool> coches_;
    std::deque<std::function<void()>> postes_;
    std::optional<std::string> echec_ouverture_;
    bool echec_plateau_ = false;
    std::optional<int> code_;
    std::vector<std::uint8_t> pastille_;
    std::map<std::string, std::uint32_t> raccourcis_;
    std::vector<std::string> pris_;
    std::uint32_t dernier_raccourci_ = 0;
    int desenregistrements_ = 0;
    plateforme::bureau::GestionnaireRaccourci gestionnaire_raccourci_;
};

// How the page's call was settled.
class ReponseEnregistree final : public plateforme::bureau::Reponse {
public:
    void resoudre(std::string json) override { regler(true, std::move(json)); }
    void rejeter(std::string json) override { regler(false, std::move(json)); }

    // Waits for the answer (a task may give it); none when `delai` passes first.
    std::optional<std::pair<bool, std::string>> attendre(std::chrono::milliseconds delai = essais::ATTENTE_MAX);
    bool reglee() const;
    int nombre() const;

private:
    void regler(bool ok, std::string json);
    mutable std::mutex verrou_;
    std::condition_variable condition_;
    std::optional<std::pair<bool, std::string>> reponse_;
    int nombre_ = 0;
};

}  // namespace quorlin::faux
