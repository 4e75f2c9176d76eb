#pragma once
// A page bridge that keeps every state snapshot and message it is handed, for tests of the core.

#include "coeur/etat_interface.hpp"
#include "coeur/pont.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace quorlin::faux {

class PontEnregistreur : public coeur::pont::PontInterface {
public:
    // Kept as the page reads it: the snapshot's text, read back.
    void emettre_etat(const coeur::etat_interface::EtatInterface& etat) override {
        auto valeur = commun::json::analyser(coeur::etat_interface::serialiser_etat_interface(etat));
        std::lock_guard verrou(verrou_);
        etats_.push_back(valeur ? std::move(*valeur) : commun::json::Valeur());
    }
    void emettre_message(std::string_view texte) override {
        std::lock_guard verrou(verrou_);
        messages_.emplace_back(texte);
    }
    std::vector<commun::json::Valeur> etats() {
        std::lock_guard verrou(verrou_);
        return etats_;
    }
    // The snapshots from the `depuis`-th on (counted from 0): a test that follows the page's
    // view step by step reads only what came since its last step.
    std::vector<commun::json::Valeur> etats(std::size_t depuis) {
        std::lock_guard verrou(verrou_);
        if (depuis >= etats_.size()) return {};
        return {etats_.begin() + static_cast<std::ptrdiff_t>(depuis), etats_.end()};
    }
    std::vector<std::string> messages() {
        std::lock_guard verrou(verrou_);
        return messages_;
    }
    void notifier(std::string_view, std::string_view) override {}
    void ouvrir_adresse(std::string_view adresse) override {
        std::lock_guard verrou(verrou_);
        adresses_.emplace_back(adresse);
    }
    std::vector<std::string> adresses_ouvertes() {
        std::lock_guard verrou(verrou_);
        return adresses_;
    }
    void montrer_fenetre_principale() override {}
    // A message notification: its thread, title and text.
    struct Notification {
        std::string fil, titre, texte;
        bool operator==(const Notification&) const = default;
    };
    void notifier_message(std::string_view fil, std::string_view titre, std::string_view texte) override {
        std::lock_guard verrou(verrou_);
        notifications_.push_back({std::string(fil), std::string(titre), std::string(texte)});
    }
    std::vector<Notification> notifications() {
        std::lock_guard verrou(verrou_);
        return notifications_;
    }
    // Call notifications, kept as {titre, texte} under the same list as kind "entrant" or "manque".
    void notifier_appel_entrant(std::string_view titre, std::string_view texte) override {
        std::lock_guard verrou(verrou_);
        notifications_appels_.push_back({"entrant", std::string(titre), std::string(texte)});
    }
    void notifier_appel_manque(std::string_view, std::string_view, bool, std::string_view titre,
                               std::string_view texte) override {
        std::lock_guard verrou(verrou_);
        notifications_appels_.push_back({"manque", std::string(titre), std::string(texte)});
    }
    std::vector<Notification> notifications_appels() {
        std::lock_guard verrou(verrou_);
        return notifications_appels_;
    }
    void oublier_notifications_fil() override {}
    void oublier_notifications_manques() override {}
    void demander_ouverture_fil(std::string_view) override {}
    void emettre_visio_entrants(const commun::json::Valeur& visios) override {
        std::lock_guard verrou(verrou_);
        visios_entrants_.push_back(visios);
    }
    std::vector<commun::json::Valeur> visios_entrants() {
        std::lock_guard verrou(verrou_);
        return visios_entrants_;
    }

private:
    std::mutex verrou_;
    std::vector<commun::json::Valeur> etats_;
    std::vector<std::string> messages_;
    std::vector<std::string> adresses_;
    std::vector<Notification> notifications_;
    std::vector<Notification> notifications_appels_;
    std::vector<commun::json::Valeur> visios_entrants_;
};

}  // namespace quorlin::faux
