#pragma once
/* Holds, resumes and answers calls in baresip 1.0.0 without its automatic resume (garde_attente.c). */
void garde_attente_installer(void);
