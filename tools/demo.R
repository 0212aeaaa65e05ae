# What users do with the package: simulate a bounded count series, fit the
# binomial AR(1) model, check it and forecast.
library(marlinstat)

set.seed(2026)
size <- 50L
truth <- c(prob = 0.3, assoc = 0.5)
x <- rbibinom_series(500, size, truth[["prob"]], truth[["assoc"]])
cat(sprintf("simulated 500 steps of a series with size %d, prob %g, assoc %g\n",
            size, truth[["prob"]], truth[["assoc"]]))
cat("first values:", head(x, 15), "...\n")

timing <- system.time(fit <- bibinom_fit(x, size))
print(summary(fit))
cat(sprintf("\nfitted in %.3f s; true values inside the 95%% intervals: %s\n", timing[["elapsed"]],
            paste(names(truth), confint(fit)[, 1] <= truth & truth <= confint(fit)[, 2],
                  sep = " ", collapse = ", ")))

forecast <- predict(fit, n.ahead = 5)
cat(sprintf("\nforecast from the last count, %d:\n", as.integer(forecast$last)))
print(data.frame(h = 1:5, mean = round(forecast$mean, 2), sd = round(forecast$sd, 2),
                 lower = forecast$lower, upper = forecast$upper), row.names = FALSE)
pit <- pit(fit)
cat("\nPIT histogram (near 1 when calibrated):", format(round(pit$density, 2)), "\n")

# the other models of the family on the same series, compared by AIC
fits <- list(plain = fit, density = bibinom_fit(x, size, model = "density"),
             inarch = bibinom_fit(x, size, model = "inarch"))
cat("\nthe models compared (the series was drawn from the plain model):\n")
print(data.frame(coefficients = sapply(fits, function(f) length(coef(f))),
                 logLik = round(sapply(fits, logLik), 2), AIC = round(sapply(fits, AIC), 2)))
