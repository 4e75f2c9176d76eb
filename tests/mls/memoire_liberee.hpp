#pragma once
// A watch over freed memory: while it lives, every block the program frees through operator
// delete is searched for a byte string before it goes (see memoire_liberee.cpp).

#include "mls/octets.hpp"

namespace quorlin::mls::essais {

class SurveillanceMemoire {
public:
    explicit SurveillanceMemoire(Vue cherche);
    ~SurveillanceMemoire();
    SurveillanceMemoire(const SurveillanceMemoire&) = delete;
    SurveillanceMemoire& operator=(const SurveillanceMemoire&) = delete;
    // Freed blocks that held the string so far.
    int blocs_trouves() const;

private:
    Octets cherche_;
};

}  // namespace quorlin::mls::essais
