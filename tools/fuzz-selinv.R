# Fuzz cases for the selected-inverse routine (src/sparse-selinv.cpp),
# sourced by tools/fuzz-cases.R: the harness's universal values at every
# position, then wrong variants of each valid value by kind (a dgCMatrix with
# each slot corrupted in each way, other Matrix classes, weights and lambda
# out of range or of the wrong type, a control list with each entry wrong),
# pairs of positions, problems at the edges of size and wrong argument counts.

selinv_cases <- function(add_case, universal, pair_values, memory_capped) {
  n <- 4L
  Ld <- fuzz_path_laplacian(n)
  dgc <- fuzz_dgc
  L <- dgc(Ld)
  w <- c(1, 0.5, 0, 2)
  X <- matrix(c(0.5, -1, 2, 0.1, 1, 0.3, -0.7, 0.4), n, 2)
  call <- function(control) list(L = L, w = w, lambda = 1.5, control = control)
  baselines <- list(
    "exact, entries and covariates" = call(list(ridge = 0.1, X = X, entries = TRUE)),
    "exact and estimates" = call(list(estimate = TRUE, probes = 5, lanczos_steps = 3, seed = 2)),
    "estimates only" = call(list(exact = FALSE, estimate = TRUE, probes = 4, cg_tol = 1e-8,
                                 cg_max_iter = 50))
  )

  # every slot corrupted in every way that makes sense for it
  penalty_values <- function() {
    out <- list(
      "dense matrix" = Ld,
      "dsCMatrix" = Matrix::forceSymmetric(L),
      "dtCMatrix" = Matrix::triu(L),
      "dgTMatrix" = methods::as(L, "TsparseMatrix"),
      "lgCMatrix" = L != 0,
      "asymmetric" = {m <- L; m[1, 2] <- 5; m},
      "non-square" = L[, -4],
      "3x3" = L[-4, -4],
      "0x0" = L[0, 0],
      "NA entry" = {m <- L; m@x[1] <- NA; m},
      "Inf entry" = {m <- L; m@x[1] <- Inf; m},
      "huge entries" = L * 1e308,
      "negative definite" = -L,
      "all zero" = L * 0,
      "no diagonal entries" = dgc(Ld - diag(diag(Ld))),
      "plain list with the slots" = list(i = L@i, p = L@p, x = L@x, Dim = L@Dim)
    )
    bad <- list(
      Dim = list(c(5L, 5L), c(3L, 3L), c(0L, 0L), c(-1L, -1L), c(NA, NA), 4L, c(4, 4),
                 c(.Machine$integer.max, .Machine$integer.max)),
      p = list(L@p[-1], L@p + 1L, rev(L@p), replace(L@p, n + 1L, L@p[n + 1L] + 5L),
               replace(L@p, 2, NA), as.double(L@p), integer(0)),
      i = list(replace(L@i, 2, n), replace(L@i, 2, -1L), replace(L@i, 2, NA),
               replace(L@i, 1:2, L@i[2:1]), L@i[-1], as.double(L@i), integer(0)),
      x = list(L@x[-1], as.integer(L@x), as.character(L@x), numeric(0))
    )
    for (slot in names(bad)) {
      for (k in seq_along(bad[[slot]])) {
        m <- L
        attr(m, slot) <- bad[[slot]][[k]]
        out[[sprintf("slot %s: %s", slot, paste(deparse(bad[[slot]][[k]]), collapse = ""))]] <- m
      }
      m <- L
      attr(m, slot) <- NULL
      out[[paste("slot", slot, "dropped")]] <- m
    }
    out
  }
  weight_values <- function() {
    list("NA" = replace(w, 1, NA), "NaN" = replace(w, 1, NaN), "Inf" = replace(w, 1, Inf),
         "negative" = replace(w, 1, -1), "all zero" = w * 0, "one fewer" = w[-1],
         "one more" = c(w, 1), "empty" = numeric(0), "integer" = as.integer(w > 0),
         "logical" = w > 0, "character" = as.character(w), "list" = as.list(w),
         "column matrix" = matrix(w), "with names" = stats::setNames(w, letters[1:n]),
         "huge" = w * 0 + 1e308, "denormal" = replace(w, 1, 1e-320))
  }
  lambda_values <- function() {
    list("negative" = -1, "NA" = NA_real_, "NaN" = NaN, "Inf" = Inf, "zero" = 0, "1e308" = 1e308,
         "denormal" = 1e-320, "two values" = c(1, 2), "empty" = numeric(0), "integer" = 1L,
         "character" = "1", "list" = list(1))
  }
  control_values <- function(v) {
    set <- function(name, value) { v[name] <- list(value); v }
    out <- list("list()" = list(), "unnamed" = unname(v), "numeric vector" = c(probes = 3),
                "NA name" = stats::setNames(list(1), NA_character_),
                "environment" = list2env(list(estimate = TRUE)))
    bad <- list(NA, NaN, -1, 0, 1, 1.5, Inf, 1e308, "a", c(1, 2), list(1), TRUE, NA_integer_,
                numeric(0))
    for (nm in c("ridge", "probes", "lanczos_steps", "seed", "cg_tol", "cg_max_iter")) {
      for (x in bad) {
        lab <- paste0(nm, " = ", paste(deparse(x), collapse = ""))
        out[[lab]] <- set(nm, x)
      }
    }
    for (nm in c("entries", "estimate", "exact")) {
      for (x in list(NA, 1, "yes", c(TRUE, FALSE), logical(0), TRUE, FALSE)) {
        out[[paste0(nm, " = ", paste(deparse(x), collapse = ""))]] <- set(nm, x)
      }
    }
    xs <- list("X transposed" = t(X), "X one row fewer" = X[-1, ], "X vector" = as.vector(X),
               "X NA" = replace(X, 1, NA), "X Inf" = replace(X, 1, Inf),
               "X integer" = structure(as.integer(round(X)), dim = dim(X)),
               "X constant column" = cbind(X, 1), "X no columns" = X[, 0],
               "X data.frame" = as.data.frame(X), "X sparse" = Matrix::Matrix(X, sparse = TRUE))
    for (lab in names(xs)) out[[lab]] <- set("X", xs[[lab]])
    out[["ridge one per node"]] <- set("ridge", c(0, 0.1, 0.2, 0.3))
    out[["ridge of length 3"]] <- set("ridge", c(0, 0.1, 0.2))
    out[["unknown entry"]] <- set("probe", 3)
    out
  }

  for (nm in names(baselines)) {
    base <- baselines[[nm]]
    one <- function(args, label) add_case("sparse_selinv", args, paste0("(", nm, ") ", label))
    one(base, "valid baseline")
    for (a in names(base)) {
      derived <- switch(a, L = penalty_values(), w = weight_values(), lambda = lambda_values(),
                        control = control_values(base$control))
      vals <- c(universal, derived)
      for (v in names(vals)) {
        args <- base
        args[a] <- list(vals[[v]])
        one(args, paste0(a, " = ", v))
      }
    }
    for (pr in utils::combn(names(base), 2, simplify = FALSE)) {
      for (v1 in names(pair_values)) for (v2 in names(pair_values)) {
        args <- base
        args[pr[1]] <- list(pair_values[[v1]])
        args[pr[2]] <- list(pair_values[[v2]])
        one(args, paste0(pr[1], " = ", v1, ", ", pr[2], " = ", v2))
      }
    }
    # problems of 1 and 2 nodes
    for (nn in 1:2) {
      args <- base
      args$L <- dgc(if (nn == 1) matrix(0, 1, 1) else matrix(c(1, -1, -1, 1), 2, 2))
      args$w <- rep(1, nn)
      if (!is.null(args$control$X)) args$control$X <- matrix(seq_len(nn) / 3, nn, 1)
      one(args, sprintf("consistent problem n = %d", nn))
    }
    one(list(), "no arguments")
    one(base[-length(base)], "one argument too few")
    one(c(base, list(extra = 1)), "one argument too many")
  }
}
