#pragma once
// The office-management service's address as the user types it. The rule is the core's, since
// the switchboard's relayed pairing checks it too; the office service's callers name it here.

#include "coeur/cabinet.hpp"

namespace quorlin::velmorand::adresse {

using coeur::cabinet::valider_adresse_cabinet;

}  // namespace quorlin::velmorand::adresse
