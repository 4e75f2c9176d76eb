/*
 * Counts running work and queues what exceeds the limit, handing each started piece a closure that
 * gives its place back. A piece that ends either passes its place to the head of the queue, which
 * leaves the count as it was, or lowers the count when nothing waits. Count and queue live in one
 * shared state under one mutex, and the callbacks run once that mutex is released, so they may
 * call the admission again.
 */
#include "commun/admission.hpp"

#include <algorithm>
#include <utility>

namespace quorlin::commun::admission {

struct Admission::Etat {
    struct EnAttente {
        std::function<void(Fin)> demarrer;
        std::string genre;                  // empty: of no kind, never replaced
        std::function<void()> remplacee;
    };
    std::size_t en_cours_max;
    std::size_t attente_max;
    mutable std::mutex verrou;
    std::size_t en_cours = 0;
    std::deque<EnAttente> attente;
};

namespace {

// The end of one admitted piece of work: the first waiting one takes its place.
Admission::Fin fin_admission(std::shared_ptr<Admission::Etat> etat) {
    // Holding the state by shared pointer lets an end run after the admission itself is destroyed.
    // It must be called once: a second call would free a place still in use.
    return [etat = std::move(etat)] {
        std::function<void(Admission::Fin)> suivant;
        {
            std::lock_guard verrou(etat->verrou);
            if (etat->attente.empty()) {
                --etat->en_cours;
                return;
            }
            suivant = std::move(etat->attente.front().demarrer);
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

bool Admission::admettre(std::function<void(Fin fin)> demarrer) { return admettre(std::move(demarrer), {}, {}); }

bool Admission::admettre(std::function<void(Fin fin)> demarrer, std::string genre, std::function<void()> remplacee) {
    {
        std::lock_guard verrou(etat_->verrou);
        if (etat_->en_cours < etat_->en_cours_max) {
            ++etat_->en_cours;
        } else {
            auto meme_genre = std::find_if(etat_->attente.begin(), etat_->attente.end(), [&](const Etat::EnAttente& e) {
                return !genre.empty() && e.genre == genre;
            });
            if (meme_genre == etat_->attente.end()) {
                if (etat_->attente.size() >= etat_->attente_max) return false;
                etat_->attente.push_back({std::move(demarrer), std::move(genre), std::move(remplacee)});
                return true;
            }
            meme_genre->demarrer = std::move(demarrer);
            // After the exchange `remplacee` holds the callback of the piece that lost its turn,
            // and the queue holds the new one's.
            remplacee = std::exchange(meme_genre->remplacee, std::move(remplacee));
            // A moved-from std::function has an unspecified value; emptying it makes the test
            // below reach `remplacee`.
            demarrer = nullptr;
        }
    }
    if (demarrer)
        demarrer(fin_admission(etat_));
    else if (remplacee)
        remplacee();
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
