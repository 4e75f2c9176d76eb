#pragma once
// The station account the video-call tests pair with the fake switchboard.

#include "coffre/comptes.hpp"

namespace quorlin::essais {

inline const coffre::comptes::CompteStandard COMPTE_POSTE{"127.0.0.1:5070", "p-201", "pw-poste"};

}  // namespace quorlin::essais
