// The R side of the library: the routine R's .Call reaches and its
// registration. Written by hand rather than generated, so that the arguments
// are converted in a fixed order (last to first) on every compiler.
#include "marlinstat.h"

#include <R_ext/Rdynload.h>

namespace {

// R's own coercion of an argument to `target`, run under Rcpp's unwind
// protection: its warnings ("NAs introduced by coercion to integer range",
// "imaginary parts discarded in coercion") can be turned into errors, and the
// jump must not skip the frames of this routine. Rcpp's conversions would call
// the same coercion unprotected. Types R does not coerce, and scalars of the
// wrong length, are left for Rcpp's conversion to reject.
Rcpp::RObject coerced(SEXP x, SEXPTYPE target, bool scalar) {
    const SEXPTYPE type = TYPEOF(x);
    const bool coercible = type == LGLSXP || type == INTSXP || type == REALSXP ||
                           type == CPLXSXP || type == RAWSXP;
    if (!coercible || type == target || (scalar && Rf_xlength(x) != 1)) return Rcpp::RObject(x);
    return Rcpp::RObject(Rcpp::unwindProtect([x, target]() { return Rf_coerceVector(x, target); }));
}

}  // namespace

extern "C" SEXP _marlinstat_dbibinom_g(SEXP ntrialsSEXP, SEXP y1SEXP,
                                       SEXP y2SEXP, SEXP probSEXP,
                                       SEXP assocSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    {
        const double assoc = Rcpp::as<double>(coerced(assocSEXP, REALSXP, true));
        const double prob = Rcpp::as<double>(coerced(probSEXP, REALSXP, true));
        const Rcpp::IntegerVector y2(coerced(y2SEXP, INTSXP, false));
        const Rcpp::IntegerVector y1(coerced(y1SEXP, INTSXP, false));
        const int ntrials = Rcpp::as<int>(coerced(ntrialsSEXP, INTSXP, true));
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
