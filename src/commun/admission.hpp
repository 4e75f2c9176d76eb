#pragma once
// A bound on work that outside callers start at will (the page's asynchronous calls): at most
// `en_cours_max` run together, the next ones wait their turn in order, up to `attente_max`, and
// any more are refused. Each admitted piece of work still runs as a task of its own (tasks may
// block: a call waiting for a service holds its thread), so the bound caps threads without making
// one call wait inside another's thread; and the background loops, which never go through it,
// never wait for a page call.
//
// Work of a named kind (a long poll asking the same thing again) waits in one place only: a newer
// piece of the same kind takes the waiting one's turn, and the waiting one is told it was replaced,
// so that a burst of one kind neither fills the waiting places nor lines up behind itself.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorlin::commun::admission {

class Admission {
public:
    Admission(std::size_t en_cours_max, std::size_t attente_max);

    // `demarrer` starts its work as a task, now or when a place frees, and hands that task the
    // function to call once the work is over (`fin`), which lets the next waiting one start.
    // False when every place and every waiting place is taken: nothing will start.
    using Fin = std::function<void()>;
    bool admettre(std::function<void(Fin fin)> demarrer);

    // The same for work of kind `genre`: when one of that kind is waiting, this one takes its
    // turn and the waiting one's `remplacee` is called instead of its start (on this thread,
    // outside the admission's lock).
    bool admettre(std::function<void(Fin fin)> demarrer, std::string genre, std::function<void()> remplacee);

    std::size_t en_cours() const;
    std::size_t en_attente() const;

    struct Etat;  // shared by the admission and the ends it hands out

private:
    std::shared_ptr<Etat> etat_;
};

}  // namespace quorlin::commun::admission
