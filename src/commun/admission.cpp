#include "commun/admission.hpp"

#include <utility>

namespace quorlin::commun::admission {

struct Admission::Etat {
    std::size_t en_cours_max;
    std::size_t attente_max;
    mutable std::mutex verrou;
    std::size_t en_cours = 0;
    std::deque<std::function<void(Fin)>> attente;
};

namespace {

// The end of one admitted piece of work: the first waiting one takes its place.
Admission::Fin fin_admission(std::shared_ptr<Admission::Etat> etat) {
    return [etat = std::move(etat)] {
        std::function<void(Admission::Fin)> suivant;
        {
            std::lock_guard verrou(etat->verrou);
            if (etat->attente.empty()) {
                --etat->en_cours;
                return;
            }
            suivant = std::move(etat->attente.front());
            etat->attente.pop_front();
        }
        suivant(fin_admission(etat));
    };
}

}  // namespace

Admission::Admission(std::size_t en_cours_max, std::size_t attente_max)
    : etat_(std::make_shared<Etat>()) {
    etat_->en_cours_max = en_cours_max;
    etat_->attente_max = attente_max;
}

bool Admission::admettre(std::function<void(Fin fin)> demarrer) {
    {
        std::lock_guard verrou(etat_->verrou);
        if (etat_->en_cours >= etat_->en_cours_max) {
            if (etat_->attente.size() >= etat_->attente_max) return false;
            etat_->attente.push_back(std::move(demarrer));
            return true;
        }
        ++etat_->en_cours;
    }
    demarrer(fin_admission(etat_));
    return true;
}

std::size_t Admission::en_cours() const {
    std::lock_guard verrou(etat_->verrou);
    return etat_->en_cours;
}

std::size_t Admission::en_attente() const {
    std::lock_guard verrou(etat_->verrou);
    return etat_->attente.size();
}

}  // namespace quorlin::commun::admission
