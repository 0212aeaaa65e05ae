// The R side of the library: the routine R's .Call reaches and its
// registration. Written by hand rather than generated, so that the arguments
// are converted in a fixed order (last to first) on every compiler.
#include "marlinstat.h"

#include <R_ext/Rdynload.h>

extern "C" SEXP _marlinstat_dbibinom_g(SEXP ntrialsSEXP, SEXP y1SEXP,
                                       SEXP y2SEXP, SEXP probSEXP,
                                       SEXP assocSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    {
        const double assoc = Rcpp::as<double>(assocSEXP);
        const double prob = Rcpp::as<double>(probSEXP);
        const Rcpp::IntegerVector y2(y2SEXP);
        const Rcpp::IntegerVector y1(y1SEXP);
        const int ntrials = Rcpp::as<int>(ntrialsSEXP);
        result = dbibinom_g(ntrials, y1, y2, prob, assoc);
    }  // the converted vectors are released here
    return result;
    END_RCPP
}

namespace {

// R keeps routines as DL_FUNC; going through void (*)() is the cast that
// compilers accept between unrelated function types without a warning.
template <typename Function>
DL_FUNC as_dl_func(Function* function) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

const R_CallMethodDef routine_table[] = {
    {"_marlinstat_dbibinom_g", as_dl_func(&_marlinstat_dbibinom_g), 5},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_marlinstat(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, routine_table, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
