/* The straightforward program: the same run as b_wavetrak written plainly in C on one thread,
 * with fixed tables, fscanf for reading, every trial summed over every point with the C
 * library's sin, printf for every line. On well-formed inputs it writes the same transcript
 * (but for the elapsed times), b.out, synth.out and error.out; it does not check its inputs. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Every table here is filled from index 1, with element 0 left unused, so TABLE holds at most
   199,999 points. */
#define TABLE 200000
#define CASES 2000

static double t[TABLE], amplitude[TABLE], reference[TABLE];
static double band_low[CASES], band_high[CASES];
static double comp_amp[1001], comp_omega[1001], comp_phase[1001];
/* The fixed seed makes every run draw the same sequence. It is not reset between frequency cases,
   so one draw added or removed changes all later trials. */
static unsigned int state = 1;
static double two_pi;

/* A linear congruential step that relies on unsigned wraparound. Bits 16 to 30 become the result,
   so both 0 and 1 can occur; from state 1 the first step gives 2745024, whose upper bits are 41,
   hence 41 / 32767 = 0.00125. */
static double uniform(void) {
    state = state * 214013u + 2531011u;
    return (double)((state >> 16) & 0x7FFFu) / 32767.0;
}

static void statistics(long n, double* ave, double* sd) {
    double sum = 0.0, sum_sq = 0.0, variance;
    long i;
    for (i = 1; i <= n; ++i) {
        sum += amplitude[i];
        sum_sq += amplitude[i] * amplitude[i];
    }
    *ave = sum / (double)n;
    /* Mean square less squared mean, dividing by n rather than n - 1. For nearly constant data
       rounding can push this slightly below zero, hence the clamp before the root. */
    variance = sum_sq / (double)n - *ave * *ave;
    *sd = variance < 0.0 ? 0.0 : sqrt(variance);
}

static FILE* open_file(const char* name, const char* mode) {
    FILE* file = fopen(name, mode);
    if (file == NULL) {
        printf("\n Failed to open file: %s \n", name);
        exit(1);
    }
    return file;
}

/* Fits one sine per frequency case by random search, subtracting each from the data before the
   next case, then rereads the fitted sines from b.out and applies them to the series in a.in. */
int main(void) {
    long n_trials = 0, n_cases = 0, n = 0, k, i, index, refine_after;
    long dr;
    double f_max = 0.0, centre = 0.0, half = 0.0, rate, quotient;
    double best_amp = 0.0, best_omega = 0.0, best_phase = 0.0;
    double start = (double)time(NULL);
    FILE *parameters, *points, *components, *refs, *error_file, *synth_file;
    two_pi = 2.0 * atan2(0.0, -1.0);

    printf("\n b_wavetrak  version 1.1   August 25, 2005\n");
    printf("\n by the b_wavetrak maintainers, maintainers@b-wavetrak.example.org \n");
    printf("\n This program performs a sine curve-fit for an input file. \n");
    printf("\n The input file must be: time(sec) and amplitude(units) ");
    printf("\n Format is free, but no header lines allowed.\n");
    printf("\n Please enter the input filename. \n");
    printf("\n\n");
    parameters = open_file("wavetrak.in", "rb");
    printf(" File: %s opened. \n", "wavetrak.in");
    points = open_file("b.in", "rb");
    printf(" File: %s opened. \n", "b.in");
    components = open_file("b.out", "w");
    printf(" File: %s opened. \n", "b.out");
    printf("\n");
    fprintf(components, "%ld", 0L);

    printf("\n\n Enter the number of trials per frequency. \n");
    if (fscanf(parameters, "%ld", &n_trials) != 1) n_trials = 0;
    printf("\n\n Enter the number of frequencies. \n");
    if (fscanf(parameters, "%ld", &n_cases) != 1) n_cases = 0;
    for (k = 1; k <= n_cases && k < CASES; ++k) {
        if (fscanf(parameters, "%lf %lf", &centre, &half) != 2) break;
        band_low[k] = centre - half;
        band_high[k] = centre + half;
        if (centre > f_max) f_max = centre;
        printf("\n");
    }
    for (i = 1; i < TABLE && fscanf(points, "%lf %lf", &t[i], &amplitude[i]) == 2; ++i) {
    }
    n = i - 1;
    printf("\n number of input file points = %ld", n);
    rate = 1.0 / ((t[n] - t[1]) / (double)(n - 1));
    quotient = rate / (f_max * 16.0);
    /* The step through the trial numbers, not through the points. A rate of 100 with a highest
       centre of 2 Hz gives 100 / 32 = 3.125, so dr is 3 and about a third of the trials run. A
       zero f_max or a single point gives a non-finite quotient and a step of 1. */
    dr = !isfinite(quotient) || quotient < 2.0 ? 1 : quotient > 10.0 ? 10 : (long)quotient;
    printf("\n sample rate = %10.4g  dr= %ld \n", rate, dr);

    refine_after = (long)(n_trials * 0.3333333333333333);
    for (k = 1; k <= n_cases; ++k) {
        double ave, sd, best_error = 1e53, ceiling;
        printf("\n frequency case %ld ", k);
        statistics(n, &ave, &sd);
        printf("\n ave=%12.4g  sd=%12.4g", ave, sd);
        printf("\n\n  Trial     Error      Amplitude   Freq(Hz)   Phase(rad) \n");
        /* A pure sine of amplitude A has a deviation of A / sqrt(2), so this ceiling is about 1.41
           A. */
        ceiling = 2.0 * sd;
        for (index = 1; index <= n_trials; index += dr) {
            double amp = uniform() * ceiling;
            double omega = ((band_high[k] - band_low[k]) * uniform() + band_low[k]) * two_pi;
            double phase = uniform() * two_pi;
            double sum = 0.0, error;
            /* The last two thirds search around the best trial so far: amplitude within 5 percent,
               frequency within 2 percent and not held to the band. The three draws above are still
               consumed, which keeps the random sequence in step. */
            if (index > refine_after) {
                amp = (uniform() * 0.1 + 0.95) * best_amp;
                omega = (uniform() * 0.04 + 0.98) * best_omega;
                /* The added turn gives a phase near zero room to vary. From a best phase of 1 the
                   range is 6.99 to 7.57, or 0.71 to 1.29 after the wrap below. */
                phase = (uniform() * 0.08 + 0.96) * (best_phase + two_pi);
            }
            if (phase > two_pi) phase -= two_pi;
            /* Zero amplitude makes the first error that of the data with nothing removed, so a
               later trial must improve on no sine at all. */
            if (index == 1) amp = 0.0;
            for (i = 1; i <= n; ++i) {
                double d = amplitude[i] - sin(t[i] * omega - phase) * amp;
                sum += d * d;
            }
            error = sqrt(sum);
            if (error < best_error) {
                best_amp = amp;
                best_omega = omega;
                best_phase = phase;
                best_error = error;
                printf("\n %6ld  %13.4e  %9.4f %9.4f %9.4f", index, error, amp, omega / two_pi,
                       phase);
            }
        }
        /* The residual replaces the data, so the order of the cases affects the result. */
        for (i = 1; i <= n; ++i) amplitude[i] -= sin(t[i] * best_omega - best_phase) * best_amp;
        statistics(n, &ave, &sd);
        printf("\n %12.4g %12.4g", ave, sd);
        fprintf(components, "\n %14.7g %14.7g %14.7g", best_amp, best_omega, best_phase);
        printf("\n\n elapsed time = %12.5g sec\n", (double)time(NULL) - start);
        printf("\n");
    }
    fclose(parameters);
    fclose(points);
    fclose(components);

    printf("\n\n");
    components = open_file("b.out", "rb");
    refs = open_file("a.in", "rb");
    error_file = open_file("error.out", "w");
    synth_file = open_file("synth.out", "w");
    printf("\n");
    /* Skips the leading 0 written before the fits, which would otherwise shift every triple by
       one. */
    if (fscanf(components, "%ld", &index) != 1) index = 0;
    for (k = 1; k <= 1000 && fscanf(components, "%lf %lf %lf", &comp_amp[k], &comp_omega[k],
                                    &comp_phase[k]) == 3;
         ++k) {
        printf("\n amp=%10.4f   freq=%10.3f   phase=%10.3f", comp_amp[k], comp_omega[k] / two_pi,
               comp_phase[k]);
    }
    fclose(components);
    for (i = 1; i < TABLE && fscanf(refs, "%lf %lf", &t[i], &reference[i]) == 2; ++i) {
    }
    fclose(refs);
    for (n = i - 1, i = 1; i <= n; ++i) {
        double s = 0.0;
        long q;
        /* k stopped one past the last triple read, hence the strict comparison. */
        for (q = 1; q < k; ++q) {
            double term = sin(comp_omega[q] * t[i] - comp_phase[q]) * comp_amp[q];
            s += term;
            reference[i] -= term;
        }
        fprintf(error_file, "\n %14.7e \t %14.7e", t[i], reference[i]);
        fprintf(synth_file, "\n %14.7e \t %14.7e", t[i], s);
    }
    fclose(error_file);
    fclose(synth_file);
    printf("\n\n Output Files \n");
    printf("\n  Best trial function: synth.out");
    printf("\n  Error file:          error.out");
    printf("\n\n Please call the output files into your own plotting program. \n");
    printf("\n Press any key to exit.\n\n");
    printf("\n\n");
    return 0;
}
