# Regenerates man/ and NAMESPACE. The code is sourced into an environment
# without attaching the imports: roxygen2's own source loader attaches them,
# and Matrix's S4 generics print() and summary() then hide the S3 generics,
# so the methods of print() and summary() would lose their S3method() lines.
load_without_imports <- function(path) {
  env <- new.env(parent = globalenv())
  methods::setPackageName("roxygen_devtest", env)
  for (file in sort(list.files(file.path(path, "R"), "[.][Rr]$", full.names = TRUE)))
    sys.source(file, envir = env, keep.source = FALSE)
  env
}
roxygen2::roxygenise(load_code = load_without_imports)
