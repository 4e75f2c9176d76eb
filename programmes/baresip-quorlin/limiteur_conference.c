/* A gain rides over a conference's mix rather than cutting it. Several voices at once add up
 * beyond full scale, where clipping them would distort every voice; dividing by the number of
 * voices would turn down a caller who speaks alone. So the gain stays 1 while the sum's peaks
 * stay under the ceiling, and a caller alone is heard at the level they send. When a block's
 * loudest sample would pass the ceiling, the gain drops at once to what keeps it under, for the
 * whole block, then comes back towards 1 over a few hundred milliseconds: the sum is turned down
 * as a whole, never cut, however many voices add up. */

#include "limiteur_conference.h"

/* The time constant of the gain's return towards 1. */
enum { RETOUR_MS = 300 };

void limiteur_initialiser(struct limiteur* l) { l->gain = 1.0f; }

void limiteur_appliquer(struct limiteur* l, const int32_t* somme, int16_t* sortie, size_t echantillons,
                        uint32_t par_seconde) {
    int64_t crete = 0;
    for (size_t i = 0; i < echantillons; ++i) {
        const int64_t a = somme[i] < 0 ? -(int64_t)somme[i] : somme[i];
        if (a > crete) crete = a;
    }
    const float permis = crete > PLAFOND_MELANGE ? (float)PLAFOND_MELANGE / (float)crete : 1.0f;
    const float retour = par_seconde > 0 ? 1000.0f / ((float)RETOUR_MS * (float)par_seconde) : 1.0f;
    float gain = l->gain < permis ? l->gain : permis;
    for (size_t i = 0; i < echantillons; ++i) {
        const float x = (float)somme[i] * gain;
        sortie[i] = (int16_t)(x < 0 ? x - 0.5f : x + 0.5f);
        gain += (1.0f - gain) * retour;
        if (gain > permis) gain = permis;
    }
    l->gain = gain;
}
