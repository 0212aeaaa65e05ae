#' marlinstat: bivariate binomial transition probabilities and bounded count models
#'
#' The package gives the transition distribution of a bivariate binomial
#' model for pairs of counts out of `size` paired trials: the probability
#' that the second count is `y` given that the first is `x`, for a success
#' probability `prob` and an association parameter `assoc`. Given the first
#' count, the second is the sum of two independent binomials; a binomial first
#' count gives a binomial second count, and the two are correlated with
#' correlation `assoc / (1 + assoc)`.
#'
#' The toolkit:
#' * distribution functions: [dbibinom()], [pbibinom()], [qbibinom()] and
#'   [rbibinom()], with the conventions of [stats::dbinom()] and its family;
#'   [dbibinom_g()] is the raw compiled routine, which converts its arguments
#'   and validates nothing;
#' * models ([bibinom_models]): the binomial AR(1) model (`"bar"`), with
#'   covariates, of order \eqn{p} (`order = p`), with state-dependent
#'   thinning (`"density"`), in two regimes (`"setbar"`), the binomial
#'   INARCH(1) and INGARCH(1, 1) models (`"inarch"`, `"ingarch"`, both with
#'   covariates too), the beta-binomial AR(1) model for extra-binomial
#'   variation (`"betabinomial"`, with covariates too) and the zero- and
#'   size-inflated one ([bibinom_model_zibar()]), fitted by [bibinom_fit()]
#'   (from series, panels or a formula with a data frame, as [stats::glm()]
#'   takes one) and simulated by [rbibinom_model()] and [rbibinom_series()]; a model of
#'   one's own follows [bibinom_model_protocol] (see the vignette "Writing a
#'   model"), and the settings of the package's exact paths are
#'   [bibinom_control()];
#' * methods of a fit: `print`, [summary()][summary.bibinom_fit()], `coef`,
#'   `vcov`, `logLik`, `AIC`, `BIC`, `confint`, `nobs`,
#'   [fitted()][fitted.bibinom_fit()], [residuals()][fitted.bibinom_fit()]
#'   (Pearson, response, quantile and deviance),
#'   [simulate()][simulate.bibinom_fit()], [predict()][predict.bibinom_fit()],
#'   [anova()][anova.bibinom_fit()] and [plot()][plot.bibinom_fit()];
#' * diagnostics: [pit()] (the probability integral transform and its
#'   histogram) and [dispersion_test()] (extra-binomial variation);
#' * forecast evaluation: [scores()] (exact proper scores),
#'   [calibration_test()], [marginal_calibration()] and
#'   [rolling_forecasts()] (scores over rolling origins);
#' * monitoring: [control_chart()], [design_chart()], [run_length()] (exact
#'   run-length laws of CUSUM, EWMA and Shewhart charts on dependent counts)
#'   and [monitor()];
#' * tidy methods: [tidy()][tidy.bibinom_fit()], `glance` and `augment`.
#'
#' The compiled core evaluates the finite sum exactly as written wherever
#' that stays within the range of doubles, and otherwise as a convolution of
#' two binomial probabilities in extended precision, so values are accurate
#' to a few units in the last place for any number of trials. Only the
#' entries the pairs need are computed, so a call costs about as much as the
#' pairs' terms, and long calls can be interrupted.
#'
#' Long calls (fits and forecasts at large sizes, whole rows at sizes of
#' \eqn{10^7}{1e7}) report their progress through [message()] every few
#' seconds once they have run that long. This is on in interactive sessions;
#' `options(marlinstat.progress = FALSE)` turns it off and `TRUE` on, and
#' [suppressMessages()] silences one call.
#'
#' @examples
#' # the law of the next count given 3 out of 10
#' dbibinom(0:10, 3, size = 10, prob = 0.3, assoc = 0.5)
#'
#' # a series, its fit, a check and a forecast
#' set.seed(1)
#' x <- rbibinom_series(200, size = 10, prob = 0.3, assoc = 0.5)
#' fit <- bibinom_fit(x, size = 10)
#' summary(fit)
#' pit(fit)
#' predict(fit, n.ahead = 3)[c("mean", "lower", "upper")]
#'
#' # other models, compared on the same transitions
#' AIC(fit, bibinom_fit(x, 10, model = "density"), bibinom_fit(x, 10, model = "inarch"))
#' @useDynLib marlinstat, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef vcov nobs logLik confint fitted residuals predict simulate anova quantile
"_PACKAGE"
