#pragma once
/* Keeps a call whose blind transfer failed in baresip 1.0.0 (garde_transfert.c). */
void garde_transfert_installer(void);
