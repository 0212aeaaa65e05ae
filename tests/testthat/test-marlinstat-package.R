# R/marlinstat-package.R and the help pages.

test_that("help pages render without markdown left over", {
  db <- tools::Rd_db("marlinstat")
  for (page in names(db)) {
    text <- paste(utils::capture.output(tools::Rd2txt(db[[page]], options = list(underline_titles = FALSE))),
                  collapse = "\n")
    expect_false(grepl("`", text, fixed = TRUE), info = page)
    expect_false(grepl("\\[[a-z]+::[a-z._]+\\(\\)\\]", text), info = page)
  }
  expect_silent(utils::citation("marlinstat"))
})
