library(testthat)
library(marlinstat)

test_check("marlinstat")
