console.log("movra");
