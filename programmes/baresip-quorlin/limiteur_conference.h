#pragma once
/* The level of a conference's mix: what a call sends once the other calls' voices are added. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mix never goes above this (-2 dBFS): below full scale by more than what a codec's ringing
 * adds on top of it (opus at a low bit rate overshoots by some 7 %), so that it does not clip
 * either. */
#define PLAFOND_MELANGE 26029

struct limiteur {
    float gain;
};

void limiteur_initialiser(struct limiteur* l);

/* Brings `echantillons` summed samples to 16 bits into `sortie`. `par_seconde` counts samples
 * (every channel's) per second. */
void limiteur_appliquer(struct limiteur* l, const int32_t* somme, int16_t* sortie, size_t echantillons,
                        uint32_t par_seconde);

#ifdef __cplusplus
}
#endif
